// Lowering ASCII letters: nothing else changes, bytes of UTF-8 text included.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LowerASCII, LowersOnlyTheASCIILetters) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"HTTPS", "https"},
      {"Image/JPEG", "image/jpeg"},
      {".PnG", ".png"},
      {"@[`{ AZaz09", "@[`{ azaz09"},  // the bytes around A-Z and a-z stay
      {"CAF\xC3\x89", "caf\xC3\x89"},  // É is not ASCII: its bytes stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(base::LowerASCII(c.in), c.want) << c.in;
}

}  // namespace
