// AESCTRHelper: NIST SP 800-38A counter mode, the sealed layout, tamper detection and the JSON form.
#include "quolink/crypto/aesctr.h"

#include <gtest/gtest.h>

#include "quolink/crypto/hash.h"
#include "test_util.h"

namespace {

using cryptotest::Hex;
using cryptotest::ToHex;
using quolink::crypto::AESCTRHelper;

// Seal tags with this key, so only a helper built with the same HMAC key gets past the tag check
// on what Seal returns.
const base::Bytes kHMACKey(32, 0x5c);

// Builds ciphertext || IV || tag under kHMACKey, as the phone would.
base::Bytes Seal(const base::Bytes& ciphertext, const base::Bytes& iv) {
  base::Bytes sealed = ciphertext;
  // The tag covers the IV as well as the ciphertext, so the IV has to be appended before the HMAC
  // is taken.
  sealed.insert(sealed.end(), iv.begin(), iv.end());
  auto tag = quolink::crypto::HMACSHA256(kHMACKey, sealed);
  EXPECT_TRUE(tag);
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  return sealed;
}

// The published vector has no tag, so Seal adds one to get it past Decrypt. The ciphertext is four
// 16-byte blocks, and the counter starts at ..feff, so the step to the second block already
// carries into the next byte, giving ..ff00.
TEST(AESCTR, NistSp80038aCtrAes256) {
  const AESCTRHelper helper{Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
                            base::SecretBytes(kHMACKey)};
  const base::Bytes iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const base::Bytes ciphertext =
      Hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
          "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  auto plain = helper.Decrypt(Seal(ciphertext, iv));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(ToHex(*plain),
            "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
}

TEST(AESCTR, CounterCarriesAcrossAll128Bits) {
  const AESCTRHelper helper{base::Bytes(32, 0x11), base::SecretBytes(kHMACKey)};
  // Decrypting zeros yields the key stream. After ff..ff the counter must wrap to 00..00.
  auto wrap = helper.Decrypt(Seal(base::Bytes(32, 0), base::Bytes(16, 0xff)));
  // The second block of wrap was made with the counter that follows ff..ff. It must equal the
  // first block made from an all-zero IV. A counter that wrapped only its low 32 or 64 bits would
  // leave ff in the upper bytes and give another key stream.
  auto zero = helper.Decrypt(Seal(base::Bytes(16, 0), base::Bytes(16, 0x00)));
  ASSERT_TRUE(wrap && zero);
  EXPECT_EQ(base::Bytes(wrap->begin() + 16, wrap->end()), *zero);
}

TEST(AESCTR, EncryptLayoutAndRoundTrip) {
  const AESCTRHelper helper = quolink::crypto::NewAESCTRHelper();
  ASSERT_EQ(helper.AESKey.size(), 32u);
  ASSERT_EQ(helper.HMACKey.size(), 32u);
  EXPECT_NE(helper.AESKey, helper.HMACKey);
  // The sizes are the empty input, both sides of the 16-byte block, and one of many blocks with a
  // partial last one. Counter mode needs no padding, so none of them is rounded up.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const base::Bytes plain = cryptotest::Pattern(n);
    auto sealed = helper.Encrypt(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The 48 extra bytes are a 16-byte IV and a 32-byte tag, so 17 bytes of plaintext seal to 65.
    ASSERT_EQ(sealed->size(), n + 48);
    // The tag is recomputed here over the first n + 16 bytes, ciphertext and IV, which pins the
    // layout without relying on Decrypt.
    auto tag = quolink::crypto::HMACSHA256(helper.HMACKey.Span(), std::span(*sealed).first(n + 16));
    EXPECT_EQ(*tag, base::Bytes(sealed->end() - 32, sealed->end()));
    // For n == 0 both ranges are empty and therefore equal, so the comparison would fail.
    if (n > 0) {
      EXPECT_NE(base::Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(n)), plain);
    }
    auto back = helper.Decrypt(*sealed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  auto a = helper.Encrypt(cryptotest::Pattern(10));
  auto b = helper.Encrypt(cryptotest::Pattern(10));
  EXPECT_NE(*a, *b) << "each seal needs a fresh IV";
}

TEST(AESCTR, DecryptRejectsShortAndTamperedInput) {
  const AESCTRHelper helper = quolink::crypto::NewAESCTRHelper();
  // An empty plaintext seals to exactly 48 bytes, the shortest input that can open. The 47-byte
  // input below is one byte short of that.
  auto empty = helper.Encrypt({});
  ASSERT_TRUE(empty);
  auto opened = helper.Decrypt(*empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  auto short_input = helper.Decrypt(base::Bytes(47, 0));
  ASSERT_FALSE(short_input);
  EXPECT_TRUE(short_input.error().Is(quolink::crypto::ErrInputTooShort));
  EXPECT_EQ(short_input.error().message(), "input data is too short");

  auto sealed = helper.Encrypt(cryptotest::Pattern(20));
  ASSERT_TRUE(sealed);
  // Ciphertext, IV and tag: every byte is covered.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    // A new copy for each round keeps the damage to one byte. The sealed input has 68 bytes:
    // ciphertext at 0 to 19, IV at 20 to 35 and tag at 36 to 67.
    base::Bytes bad = *sealed;
    bad[i] ^= 0x01;
    auto r = helper.Decrypt(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().Is(quolink::crypto::ErrHMACMismatch));
    EXPECT_EQ(r.error().message(), "HMAC mismatch");
  }
  // The 67 bytes left are still over the minimum length, so it is the tag that has to catch the
  // missing byte.
  base::Bytes cut(sealed->begin() + 1, sealed->end());
  EXPECT_FALSE(helper.Decrypt(cut));
}

TEST(AESCTR, BadAESKeyLength) {
  const AESCTRHelper helper{base::Bytes(16, 1), base::SecretBytes(kHMACKey)};
  auto sealed = helper.Encrypt(cryptotest::Pattern(5));
  ASSERT_FALSE(sealed);
  // The error carries a typed record, so a caller can read the offending size without parsing the
  // message.
  const auto* rec = sealed.error().As<quolink::crypto::KeySizeError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 16u);
  // A correct tag under a bad AES key still fails rather than returning garbage.
  auto r = helper.Decrypt(Seal(base::Bytes(4, 0), base::Bytes(16, 0)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<quolink::crypto::KeySizeError>(), nullptr);
}

TEST(AESCTR, JSONForm) {
  // These fill bytes encode to "+" and "/", which tells the standard base64 alphabet from the
  // URL-safe one. For example, fb fb fb becomes "+/v7".
  const AESCTRHelper helper{base::Bytes(32, 0xfb), base::Bytes(32, 0xff)};
  const std::string text = helper.ToJSON().dump();
  EXPECT_EQ(text, R"({"aes_key":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=",)"
                  R"("hmac_key":"//////////////////////////////////////////8="})");
  auto back = AESCTRHelper::FromJSON(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, helper);

  // Member names match without regard to case, null leaves the key empty and unknown members are
  // ignored. Loading does not check key length: "AAEC" is accepted as the three bytes 0, 1, 2.
  auto folded = AESCTRHelper::FromJSON(nlohmann::json::parse(R"({"AES_KEY":"AAEC","Hmac_Key":null,"other":1})"));
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->AESKey, base::SecretBytes(base::Bytes{0, 1, 2}));
  EXPECT_TRUE(folded->HMACKey.empty());

  // In order, these are base64 without its padding, the URL-safe alphabet, a number in place of a
  // string, and an array in place of an object.
  for (const char* bad : {R"({"aes_key":"AAE"})", R"({"aes_key":"-_-_"})", R"({"hmac_key":5})", "[]"}) {
    EXPECT_FALSE(AESCTRHelper::FromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
