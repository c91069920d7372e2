// Scratch folders under a test binary's output folder, and the permission bits of a path.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory named for the running test; each test binary defines BRINDLEX_TEST_OUTPUT_DIR.
inline std::string ScratchDir(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path dir =
      std::filesystem::path(BRINDLEX_TEST_OUTPUT_DIR) / info->test_suite_name() / info->name() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The permission bits of `path` (0 when it cannot be read).
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace testsupport
