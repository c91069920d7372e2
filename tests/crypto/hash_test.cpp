// Known-answer tests for the digests, HMAC-SHA256 (RFC 4231) and HKDF-SHA256 (RFC 5869).
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <array>

#include "test_util.h"

namespace {

using cryptotest::Hex;
using cryptotest::ToHex;
using quolink::crypto::AsBytes;

TEST(Hash, DigestsOfAbc) {
  EXPECT_EQ(ToHex(quolink::crypto::SHA1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ToHex(quolink::crypto::SHA256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::array<std::uint8_t, 32> into{};
  quolink::crypto::SHA256Into(AsBytes("abc"), into);
  EXPECT_EQ(ToHex(into), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(quolink::crypto::SHA512(AsBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Hash, HMACSHA256Rfc4231) {
  struct Case {
    base::Bytes key;
    std::string data;
    const char* tag;
  };
  const Case cases[] = {
      {base::Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Hex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {base::Bytes(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {base::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {base::Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto tag = quolink::crypto::HMACSHA256(c.key, AsBytes(c.data));
    ASSERT_TRUE(tag) << tag.error().message();
    EXPECT_EQ(ToHex(*tag), c.tag) << c.data;
  }
}

TEST(Hash, HKDFSHA256Rfc5869) {
  auto range = [](int from, int to) {
    base::Bytes out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  };
  struct Case {
    base::Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {base::Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {base::Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = quolink::crypto::HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(ToHex(*okm), c.okm);
  }
  EXPECT_FALSE(quolink::crypto::HKDFSHA256(base::Bytes(32, 1), {}, {}, 255 * 32 + 1));
}

TEST(Hash, ConstantTimeEqual) {
  const base::Bytes a = {1, 2, 3};
  EXPECT_TRUE(quolink::crypto::ConstantTimeEqual(a, base::Bytes{1, 2, 3}));
  EXPECT_FALSE(quolink::crypto::ConstantTimeEqual(a, base::Bytes{1, 2, 4}));
  EXPECT_FALSE(quolink::crypto::ConstantTimeEqual(a, base::Bytes{1, 2}));
}

}  // namespace
