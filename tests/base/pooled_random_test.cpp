// The pooled random source: draws never repeat, across refills of the pool and for large requests.
#include "base/pooled_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace {

TEST(PooledRandom, DrawsNeverRepeatAcrossRefills) {
  // 16-byte draws, four times the pool's 512 bytes, then sizes that do not divide it.
  std::set<std::vector<std::uint8_t>> seen;
  for (std::size_t size : {16, 16, 16, 16, 7, 33, 100, 128}) {
    for (int i = 0; i < 128; ++i) {
      std::vector<std::uint8_t> out(size);
      ASSERT_TRUE(base::PooledRandom(out));
      EXPECT_TRUE(seen.insert(out).second) << "a draw of " << size << " bytes repeated";
    }
  }
}

TEST(PooledRandom, ALargeRequestIsFilledWhole) {
  // Beyond what the pool serves: every part of the request must be filled, none left as it was.
  std::vector<std::uint8_t> out(4096, 0);
  ASSERT_TRUE(base::PooledRandom(out));
  for (std::size_t at = 0; at < out.size(); at += 64) {
    EXPECT_FALSE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(at),
                             out.begin() + static_cast<std::ptrdiff_t>(at + 64), [](std::uint8_t b) { return b == 0; }))
        << "64 zero bytes at " << at;
  }
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(base::PooledRandom(none));
}

}  // namespace
