// UUIDs: version and variant bits of random ones, canonical text and parsing.
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(UUID, RandomIsVersion4Canonical) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  base::UUID a = base::UUID::NewRandom();
  base::UUID b = base::UUID::NewRandom();
  EXPECT_TRUE(std::regex_match(a.String(), canonical)) << a.String();
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.IsZero());
}

TEST(UUID, ParseRoundTripAndErrors) {
  auto id = base::UUID::Parse("0F0E0D0C-0B0A-4908-8706-050403020100");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->String(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_TRUE(base::UUID::Parse("00000000-0000-0000-0000-000000000000")->IsZero());
  for (const char* bad : {"", "0f0e0d0c0b0a490887060504030201000000", "0f0e0d0c-0b0a-4908-8706-05040302010g",
                          "0f0e0d0c-0b0a-4908-8706-0504030201000"}) {
    EXPECT_FALSE(base::UUID::Parse(bad)) << bad;
  }
}

}  // namespace
