// Base64: RFC 4648 vectors in both alphabets and the strictness rules of decoding.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

std::string AsString(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), encoded);
    auto decoded = base::Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(AsString(*decoded), plain);
  }
}

TEST(Base64, UrlSafeUnpadded) {
  const base::Bytes bytes = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(base::Base64Encode(bytes), "+/+/AA==");
  EXPECT_EQ(base::Base64URLEncode(bytes), "-_-_AA");
  auto back = base::Base64URLDecode("-_-_AA");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

TEST(Base64, RejectsMalformedInput) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm=v", "Zm9v Yg==", "-_-_", "Zg==Zg=="}) {
    EXPECT_FALSE(base::Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "+/+/", "A", "Zm9v!"}) {
    EXPECT_FALSE(base::Base64URLDecode(bad)) << bad;
  }
}

}  // namespace
