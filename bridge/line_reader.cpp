// Splitting standard input into lines.
#include "bridge/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bridge {

namespace {
std::string_view DropCR(const char* data, std::size_t n) {
  if (n > 0 && data[n - 1] == '\r') --n;
  return {data, n};
}
}  // namespace

LineReader::LineReader(int fd, std::size_t max_buffer)
    : fd_(fd), max_buffer_(max_buffer), buf_(std::min(kInitialLineBuffer, max_buffer)) {}

bool LineReader::Ready() {
  if (done_ || eof_) return true;
  const char* from = buf_.data() + start_ + scanned_;
  const std::size_t left = end_ - start_ - scanned_;
  if (std::memchr(from, '\n', left) != nullptr) return true;
  scanned_ = end_ - start_;
  return false;
}

std::optional<std::string_view> LineReader::Next() {
  while (!done_) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      std::string_view line = DropCR(base + start_, at - start_);
      start_ = at + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      done_ = true;
      if (start_ == end_) return std::nullopt;
      std::string_view line = DropCR(base + start_, end_ - start_);
      start_ = end_;
      return line;
    }
    // More data needed: make room at the end, growing the buffer while the line still fits.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_buffer_) {
        done_ = true;  // the line is too long: input ends here, silently
        return std::nullopt;
      }
      buf_.resize(std::min(buf_.size() * 2, max_buffer_));
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      done_ = true;  // a read error ends input like end of input does
      return std::nullopt;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace bridge
