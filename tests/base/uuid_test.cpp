// UUIDs: version and variant bits of random ones, canonical text and parsing.
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(UUID, RandomIsVersion4Canonical) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  base::UUID a = base::UUID::NewRandom();
  base::UUID b = base::UUID::NewRandom();
  EXPECT_TRUE(std::regex_match(a.String(), canonical)) << a.String();
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.IsZero());
}

// Random ids come from a per-thread pool: across its refills they stay distinct and well formed.
TEST(UUID, RandomIdsStayDistinctAcrossThePoolsRefills) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = base::UUID::NewRandom().String();
    EXPECT_TRUE(std::regex_match(id, canonical)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
}

// A forked child must not hand out the ids its parent has drawn but not yet used.
TEST(UUID, AForkedChildDoesNotRepeatItsParentsIds) {
  (void)base::UUID::NewRandom();  // the pool now holds the parent's next ids
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = base::UUID::NewRandom().String();
    const auto written = write(fds[1], id.data(), id.size());
    _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string childID(36, '\0');
  std::size_t got = 0;
  while (got < childID.size()) {
    const auto n = read(fds[0], childID.data() + got, childID.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, childID.size());
  EXPECT_NE(childID, base::UUID::NewRandom().String());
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
