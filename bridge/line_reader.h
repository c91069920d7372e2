// Splits standard input into lines: a 64 KiB buffer that grows up to 8 MiB per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace bridge {

inline constexpr std::size_t kInitialLineBuffer = 64 * 1024;
inline constexpr std::size_t kMaxLineBuffer = 8 * 1024 * 1024;

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_buffer = kMaxLineBuffer);

  // The next line without "\n" and a "\r" just before it; a last line without "\n" counts. Nothing
  // at end of input, after a read error, or at a line that with its line end does not fit in the
  // largest buffer; all three end the input for good. The view lives until the next call.
  std::optional<std::string_view> Next();
  // True when Next would return without reading: a whole line is buffered, or the input has ended.
  // Does not invalidate the view Next returned.
  bool Ready();

 private:
  int fd_;
  std::size_t max_buffer_;
  std::vector<char> buf_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  std::size_t end_ = 0;      // end of the data read
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace bridge
