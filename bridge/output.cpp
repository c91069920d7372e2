// The byte sinks of event lines.
#include "bridge/output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace bridge {

bool FdOutput::WriteAll(std::span<const std::string_view> pieces) {
  // Callers pass a handful of pieces; more than fit in one batch go out in several writes.
  constexpr std::size_t kBatch = 16;
  while (!pieces.empty()) {
    std::array<iovec, kBatch> iov{};
    std::size_t count = 0;
    std::size_t used = 0;
    for (; used < pieces.size() && count < kBatch; ++used) {
      if (pieces[used].empty()) continue;
      iov[count].iov_base = const_cast<char*>(pieces[used].data());
      iov[count].iov_len = pieces[used].size();
      ++count;
    }
    pieces = pieces.subspan(used);
    // A pipe may take part of the data (a media event is tens of MiB): skip what went out, go on.
    iovec* next = iov.data();
    iovec* end = iov.data() + count;
    while (next != end) {
      ssize_t n = ::writev(fd_, next, static_cast<int>(end - next));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto left = static_cast<std::size_t>(n);
      while (next != end && left >= next->iov_len) left -= (next++)->iov_len;
      if (next != end) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
  }
  return true;
}

bool MemoryOutput::WriteAll(std::span<const std::string_view> pieces) {
  std::lock_guard lock(mu_);
  for (auto piece : pieces) data_.append(piece);
  return true;
}

std::string MemoryOutput::Contents() {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace bridge
