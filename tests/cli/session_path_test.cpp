// Where the session lives by default, and its private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/session_path.h"

namespace cli {
namespace {

#if !defined(__APPLE__)
TEST(DefaultSessionPath, FollowsTheDataHomeRule) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* want;
  } cases[] = {
      {"/home/a", "/data/x", "/data/x/brindlex/rcs_session.json"},
      {"/home/a", nullptr, "/home/a/.local/share/brindlex/rcs_session.json"},
      {"/home/a", "", "/home/a/.local/share/brindlex/rcs_session.json"},
      {"/home/a", "relative/dir", "/home/a/.local/share/brindlex/rcs_session.json"},
      {nullptr, "/data/x", "/data/x/brindlex/rcs_session.json"},
  };
  for (const auto& c : cases) {
    auto got = DefaultSessionPath(c.home, c.xdg);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(DefaultSessionPath(nullptr, nullptr));
  EXPECT_FALSE(DefaultSessionPath("", "relative"));
}
#endif

TEST(EnsurePrivateFolder, MakesTheFolderPrivateWhateverTheUmask) {
  const std::string root = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/private";
  std::filesystem::remove_all(root);
  const mode_t old = ::umask(0);
  auto st = EnsurePrivateFolder(root + "/a/brindlex/rcs_session.json");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  struct stat info {};
  ASSERT_EQ(::stat((root + "/a/brindlex").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace cli
