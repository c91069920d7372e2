// AESCTRHelper: NIST SP 800-38A counter mode, the sealed layout, tamper detection and the JSON form.
#include "crypto/aesctr.h"

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "test_util.h"

namespace {

using cryptotest::Hex;
using cryptotest::ToHex;
using quolink::crypto::AESCTRHelper;

const base::Bytes kHMACKey(32, 0x5c);

// Builds ciphertext || IV || tag under kHMACKey, as the phone would.
base::Bytes Seal(const base::Bytes& ciphertext, const base::Bytes& iv) {
  base::Bytes sealed = ciphertext;
  sealed.insert(sealed.end(), iv.begin(), iv.end());
  auto tag = quolink::crypto::HMACSHA256(kHMACKey, sealed);
  EXPECT_TRUE(tag);
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  return sealed;
}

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
  auto zero = helper.Decrypt(Seal(base::Bytes(16, 0), base::Bytes(16, 0x00)));
  ASSERT_TRUE(wrap && zero);
  EXPECT_EQ(base::Bytes(wrap->begin() + 16, wrap->end()), *zero);
}

TEST(AESCTR, EncryptLayoutAndRoundTrip) {
  const AESCTRHelper helper = quolink::crypto::NewAESCTRHelper();
  ASSERT_EQ(helper.AESKey.size(), 32u);
  ASSERT_EQ(helper.HMACKey.size(), 32u);
  EXPECT_NE(helper.AESKey, helper.HMACKey);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const base::Bytes plain = cryptotest::Pattern(n);
    auto sealed = helper.Encrypt(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_EQ(sealed->size(), n + 48);
    auto tag = quolink::crypto::HMACSHA256(helper.HMACKey.Span(), std::span(*sealed).first(n + 16));
    EXPECT_EQ(*tag, base::Bytes(sealed->end() - 32, sealed->end()));
    // A short ciphertext can equal its plain text by chance (one byte in 256 times): from a block on,
    // a match means the bytes were not encrypted.
    if (n >= 16) {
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
    base::Bytes bad = *sealed;
    bad[i] ^= 0x01;
    auto r = helper.Decrypt(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().Is(quolink::crypto::ErrHMACMismatch));
    EXPECT_EQ(r.error().message(), "HMAC mismatch");
  }
  base::Bytes cut(sealed->begin() + 1, sealed->end());
  EXPECT_FALSE(helper.Decrypt(cut));
}

// The view-taking opener must accept, reject and word its errors exactly as the in-place one does.
TEST(AESCTR, DecryptToStringAgreesWithDecrypt) {
  const AESCTRHelper helper = quolink::crypto::NewAESCTRHelper();
  const AESCTRHelper badAESKey{base::Bytes(16, 1), base::SecretBytes(kHMACKey)};
  const AESCTRHelper emptyHMACKey{base::Bytes(32, 2), base::SecretBytes()};
  const auto sealed = [](const AESCTRHelper& h, std::size_t n) { return *h.Encrypt(cryptotest::Pattern(n)); };
  const auto flipped = [](base::Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x80;
    return bytes;
  };
  const base::Bytes twenty = sealed(helper, 20);
  const struct {
    const char* name;
    const AESCTRHelper& helper;
    base::Bytes input;
  } cases[] = {
      {"empty payload", helper, sealed(helper, 0)},
      {"one byte", helper, sealed(helper, 1)},
      {"1000 bytes", helper, sealed(helper, 1000)},
      {"no input", helper, {}},
      {"47 bytes", helper, base::Bytes(47, 0)},
      {"ciphertext flipped", helper, flipped(twenty, 3)},
      {"IV flipped", helper, flipped(twenty, 20)},
      {"tag flipped", helper, flipped(twenty, 20 + 16 + 31)},
      {"first byte cut", helper, base::Bytes(twenty.begin() + 1, twenty.end())},
      {"AES key of 16 bytes", badAESKey, Seal(base::Bytes(4, 0), base::Bytes(16, 0))},
      {"empty HMAC key", emptyHMACKey, sealed(emptyHMACKey, 33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.helper.DecryptToString(c.input);
    auto bytes = c.helper.Decrypt(c.input);
    ASSERT_EQ(text.has_value(), bytes.has_value());
    if (bytes) {
      EXPECT_EQ(*text, std::string(bytes->begin(), bytes->end()));
    } else {
      EXPECT_EQ(text.error().message(), bytes.error().message());
    }
  }
  // The valid cases above really open, to the bytes that were sealed.
  auto opened = helper.DecryptToString(sealed(helper, 1000));
  ASSERT_TRUE(opened);
  const base::Bytes plain = cryptotest::Pattern(1000);
  EXPECT_EQ(*opened, std::string(plain.begin(), plain.end()));
}

// A helper sets up its keyed contexts on first use and shares them with its copies; a copy whose key is
// then replaced must seal and open under the new key, not the contexts made for the old one.
TEST(AESCTR, KeyReplacedAfterFirstUseIsUsed) {
  const AESCTRHelper original = quolink::crypto::NewAESCTRHelper();
  const base::Bytes plain = cryptotest::Pattern(40);
  ASSERT_TRUE(original.Decrypt(*original.Encrypt(plain)));

  AESCTRHelper newAES = original;
  newAES.AESKey = base::Bytes(32, 0x42);
  auto sealed = newAES.Encrypt(plain);
  ASSERT_TRUE(sealed);
  const AESCTRHelper independent{base::Bytes(32, 0x42), original.HMACKey};
  auto opened = independent.Decrypt(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, plain);
  auto underOldKey = original.Decrypt(*sealed);  // same HMAC key, other AES key
  ASSERT_TRUE(underOldKey);
  EXPECT_NE(*underOldKey, plain);

  AESCTRHelper newHMAC = original;
  newHMAC.HMACKey = base::Bytes(32, 0x43);
  auto resealed = newHMAC.Encrypt(plain);
  ASSERT_TRUE(resealed);
  auto back = newHMAC.DecryptToString(*resealed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, std::string(plain.begin(), plain.end()));
  auto rejected = original.Decrypt(*resealed);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().Is(quolink::crypto::ErrHMACMismatch));
}

TEST(AESCTR, BadAESKeyLength) {
  const AESCTRHelper helper{base::Bytes(16, 1), base::SecretBytes(kHMACKey)};
  auto sealed = helper.Encrypt(cryptotest::Pattern(5));
  ASSERT_FALSE(sealed);
  const auto* rec = sealed.error().As<quolink::crypto::KeySizeError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->size, 16u);
  // A correct tag under a bad AES key still fails rather than returning garbage.
  auto r = helper.Decrypt(Seal(base::Bytes(4, 0), base::Bytes(16, 0)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<quolink::crypto::KeySizeError>(), nullptr);
}

TEST(AESCTR, JSONForm) {
  const AESCTRHelper helper{base::Bytes(32, 0xfb), base::Bytes(32, 0xff)};
  const std::string text = helper.ToJSON().dump();
  EXPECT_EQ(text, R"({"aes_key":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=",)"
                  R"("hmac_key":"//////////////////////////////////////////8="})");
  auto back = AESCTRHelper::FromJSON(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, helper);

  auto folded = AESCTRHelper::FromJSON(nlohmann::json::parse(R"({"AES_KEY":"AAEC","Hmac_Key":null,"other":1})"));
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->AESKey, base::SecretBytes(base::Bytes{0, 1, 2}));
  EXPECT_TRUE(folded->HMACKey.empty());

  for (const char* bad : {R"({"aes_key":"AAE"})", R"({"aes_key":"-_-_"})", R"({"hmac_key":5})", "[]"}) {
    EXPECT_FALSE(AESCTRHelper::FromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
