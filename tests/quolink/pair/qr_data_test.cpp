// The QR code's text, decoded here with OpenSSL's base64 and the schema's own parser.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "quolink/pair/qr_data.h"
#include "quoproto/authentication.pb.h"

namespace {

std::string DecodeStdBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the padding has to be taken off
  // afterwards. For example, 44 characters ending in one "=" give n = 33, and 32 bytes remain.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(GenerateQRCodeData, HelpPageURLThenPaddedBase64OfURLData) {
  quolink::crypto::AESCTRHelper keys;
  keys.AESKey = base::Bytes(32, 0xFB);  // bytes that need "+" and "/" in standard base64
  keys.HMACKey = base::Bytes(32, 0x3F);
  // The explicit length is needed because the key starts with a zero byte, where a plain C string
  // would end: 4 raw bytes and 12 characters make 16.
  const std::string pairingKey = std::string("\x00\x01\xfe\xff pairing key", 16);
  auto qr = quolink::pair::GenerateQRCodeData(pairingKey, keys);
  ASSERT_TRUE(qr) << qr.error().message();

  const std::string prefix = "https://support.google.com/messages/?p=web_computer#?c=";
  ASSERT_EQ(qr->rfind(prefix, 0), 0u) << *qr;
  const std::string b64 = qr->substr(prefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  EXPECT_EQ(b64.find_first_of("-_"), std::string::npos);
  // Three 0xFB bytes encode as "+/v7", so the standard alphabet must show up here, and the
  // URL-safe one would have failed the check above.
  EXPECT_NE(b64.find_first_of("+/"), std::string::npos);

  authentication::URLData data;
  ASSERT_TRUE(data.ParseFromString(DecodeStdBase64(b64)));
  EXPECT_EQ(data.pairingkey(), pairingKey);
  EXPECT_EQ(data.aeskey(), std::string(32, '\xFB'));
  EXPECT_EQ(data.hmackey(), std::string(32, '\x3F'));
}

}  // namespace
