// Base64: RFC 4648 vectors in both alphabets and the strictness rules of decoding.
#include "base/base64.h"

#include "base/base64_blocks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <utility>

namespace {

std::string AsString(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), encoded);
    auto decoded = base::Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(AsString(*decoded), plain);
  }
}

TEST(Base64, AppendToAddsTheSameTextAfterWhatIsThere) {
  const std::string plain = "foobar!";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  std::string out = "x:";
  base::Base64AppendTo(out, bytes.first(0));
  EXPECT_EQ(out, "x:");
  base::Base64AppendTo(out, bytes.first(6));
  base::Base64AppendTo(out, bytes.subspan(6));
  EXPECT_EQ(out, "x:Zm9vYmFyIQ==");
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

// Where decoding fails is part of the error text; the table pins the index for each kind of fault.
TEST(Base64, NamesTheFirstIllegalByte) {
  struct Case {
    const char* text;
    std::size_t index;
  };
  const Case standard[] = {
      {"Zg", 0},       {"Zm9vY", 4},     {"Zm9vYmE", 4},     {"====", 0},     {"A===", 1},
      {"Zm=v", 2},     {"Z=g=", 1},      {"Zg=A", 2},        {"Zg==Zg==", 2}, {"Zm9v-_==", 4},
      {"Zm9vYm_y", 6}, {"Zm9v\nZm9", 4}, {"Zm9vZ\x80==", 5}, {"Zm9vZ ==", 5},
  };
  for (const auto& c : standard) {
    auto decoded = base::Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.index)) << c.text;
  }
  const Case url[] = {
      {"A", 0}, {"Zm9vY", 4}, {"Zg==", 2}, {"Zg=", 2}, {"+/+/", 0}, {"-_-/", 3}, {"Zm9vYm.", 6}, {"Zm9v Zg", 4},
  };
  for (const auto& c : url) {
    auto decoded = base::Base64URLDecode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.index)) << c.text;
  }
}

// Decoding works on whole blocks of four with the final group handled apart: one bad byte must be
// found at every position of every block, whatever the length and padding of the text around it.
TEST(Base64, FindsABadByteAtEveryPosition) {
  // Up to 60 bytes: 80 characters, two of the vector decoder's runs of 32 and a tail.
  std::string plain;
  for (int i = 0; i < 60; ++i) plain.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t len = 1; len <= plain.size(); ++len) {
    const std::string padded = base::Base64Encode(plain.substr(0, len));
    std::string unpadded = padded;
    while (unpadded.back() == '=') unpadded.pop_back();
    for (std::size_t at = 0; at < unpadded.size(); ++at) {
      for (char bad : {'!', '=', '\0', '\xff'}) {
        // "=" in the last two places can make valid padding ("YWI=" -> "YW==").
        if (bad == '=' && at + 2 >= padded.size()) continue;
        std::string text = padded;
        text[at] = bad;
        auto decoded = base::Base64Decode(text);
        ASSERT_FALSE(decoded) << len << " " << at;
        EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(at));
      }
      for (char bad : {'+', '/', '='}) {
        std::string text = base::Base64URLEncode(base::Bytes(plain.begin(), plain.begin() + len));
        text[at] = bad;
        auto decoded = base::Base64URLDecode(text);
        ASSERT_FALSE(decoded) << len << " " << at;
        EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(at));
      }
    }
  }
}

// Lengths 0 to 3 mod 4 in both alphabets, and bits below the last whole byte, which are ignored.
TEST(Base64, DecodesEveryTailShape) {
  const std::pair<std::string, std::string> standard[] = {
      {"", ""},
      {"AA==", std::string(1, '\0')},
      {"AAA=", std::string(2, '\0')},
      {"AAAA", std::string(3, '\0')},
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"////", "\xff\xff\xff"},
      {"+++/+A==", "\xfb\xef\xbf\xf8"},
  };
  for (const auto& [text, plain] : standard) {
    auto decoded = base::Base64Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(AsString(*decoded), plain) << text;
    std::string into = "stale";
    ASSERT_TRUE(base::Base64DecodeTo(text, into)) << text;
    EXPECT_EQ(into, plain) << text;
  }
  const std::pair<std::string, std::string> url[] = {
      {"", ""}, {"Zg", "f"}, {"Zh", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"__-_-A", "\xff\xff\xbf\xf8"},
  };
  for (const auto& [text, plain] : url) {
    auto decoded = base::Base64URLDecode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(AsString(*decoded), plain) << text;
  }
}

// The vector decoder must accept exactly the alphabet and give the same bytes as the portable one: every
// byte value at every position of two runs, in both alphabets.
TEST(Base64, VectorAndPortableDecodersAgreeOnEveryByte) {
  using base::detail::Base64Alphabet;
  if (!base::detail::HasVectorDecoder()) GTEST_SKIP() << "this processor has no vector decoder";
  const std::string valid = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text;
  for (int i = 0; i < 64; ++i) text.push_back(valid[static_cast<std::size_t>(i * 7) % valid.size()]);
  for (Base64Alphabet alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kURL}) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string probe = text;
        probe[at] = static_cast<char>(byte);
        base::Bytes portable(48, 0);
        base::Bytes vector(48, 0);
        const std::size_t expected = base::detail::DecodeBlocksPortable(alphabet, probe, probe.size(), portable.data());
        const std::size_t got = base::detail::DecodeBlocks(alphabet, probe, probe.size(), vector.data());
        ASSERT_EQ(got, expected) << "byte " << byte << " at " << at;
        if (expected == base::detail::kNoBadByte) {
          ASSERT_EQ(vector, portable) << "byte " << byte << " at " << at;
          ASSERT_EQ(base::detail::DecodeBlocksVector(alphabet, probe, probe.size(), vector.data()), 64U);
        }
      }
    }
  }
}

TEST(Base64, DecodeToLeavesNothingBehindOnFailure) {
  std::string into = "stale";
  EXPECT_FALSE(base::Base64DecodeTo("Zm9v!A==", into));
  EXPECT_TRUE(into.empty());
}

// Random bytes of every length up to a few blocks past a typical payload: our decoding must give back
// the bytes, and agree with OpenSSL's block decoder on the same text.
TEST(Base64, AgreesWithOpenSSLOnValidText) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 600; ++len) {
    base::Bytes plain(len);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    const std::string text = base::Base64Encode(plain);
    base::Bytes reference(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reference.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    ASSERT_GE(n, 0);
    reference.resize(static_cast<std::size_t>(n) - (len % 3 == 0 ? 0 : 3 - len % 3));
    ASSERT_EQ(reference, plain);
    auto decoded = base::Base64Decode(text);
    ASSERT_TRUE(decoded) << len;
    EXPECT_EQ(*decoded, plain) << len;
    auto url = base::Base64URLDecode(base::Base64URLEncode(plain));
    ASSERT_TRUE(url) << len;
    EXPECT_EQ(*url, plain) << len;
  }
}

}  // namespace
