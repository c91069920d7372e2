// The byte sinks of event lines.
#include "bridge/output.h"

#include <unistd.h>

#include <cerrno>

namespace bridge {

bool FdOutput::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool MemoryOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return true;
}

std::string MemoryOutput::Contents() {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace bridge
