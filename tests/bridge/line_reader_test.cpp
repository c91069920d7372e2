// Splitting input into lines: line ends, the buffer limit and read errors.
#include "bridge/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// All lines LineReader yields for `input` with a buffer limit of `max`.
std::vector<std::string> Lines(const std::string& input, std::size_t max) {
  std::string path = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/lines.txt";
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(::write(out, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(out);
  int fd = ::open(path.c_str(), O_RDONLY);
  bridge::LineReader reader(fd, max);
  std::vector<std::string> lines;
  while (auto line = reader.Next()) lines.emplace_back(*line);
  ::close(fd);
  return lines;
}

TEST(LineReader, SplitsAndStopsWhereItMust) {
  struct Case {
    std::string input;
    std::size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\nb\n\nc", 64, {"a", "b", "", "c"}},  // CRLF, an empty line, a last line without "\n"
      {"x\r\r\n", 64, {"x\r"}},                  // only one "\r" before "\n" is dropped
      {"1234567\nz\n", 8, {"1234567", "z"}},     // line and its end fill the buffer exactly
      {"12345678\nz\n", 8, {}},                  // one byte more: input ends, nothing after
      {"ok\n12345678z\nnever\n", 8, {"ok"}},
      {"1234567", 8, {"1234567"}},  // a last line that fits without its end
      // grows past its first 64 KiB
      {std::string(100 * 1024, 'y') + "\nz", bridge::kMaxLineBuffer, {std::string(100 * 1024, 'y'), "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.input, c.max), c.want) << c.input.substr(0, 40);
  }
}

TEST(LineReader, ReadErrorEndsInput) {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY);  // read(2) on a directory fails with EISDIR
  ASSERT_GE(fd, 0);
  bridge::LineReader reader(fd);
  EXPECT_FALSE(reader.Next());
  EXPECT_FALSE(reader.Next());
  ::close(fd);
}

// Ready tells whether Next can answer without reading, and never spoils the line Next returned.
TEST(LineReader, ReadyWithoutReading) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bridge::LineReader reader(fds[0]);
  const std::string first = "one\ntwo\r\nthr";
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  auto line = reader.Next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(reader.Ready());
  EXPECT_EQ(*line, "one");
  line = reader.Next();
  ASSERT_TRUE(line);
  EXPECT_FALSE(reader.Ready()) << "only part of a line is buffered";
  EXPECT_EQ(*line, "two");
  ASSERT_EQ(::write(fds[1], "ee\n", 3), 3);
  ::close(fds[1]);
  line = reader.Next();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "three");
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.Ready()) << "after the end, Next answers at once";
  ::close(fds[0]);
}

}  // namespace
