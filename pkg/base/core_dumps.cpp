// RLIMIT_CORE to zero.
#include "base/core_dumps.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

// Sets both limits in a single call and, if the system refuses, returns an Error carrying the
// errno text.
Status DisableCoreDumps() {
  const struct rlimit none { 0, 0 };
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Fail(Error::New(fmt::format("setrlimit RLIMIT_CORE: {}", std::strerror(errno))));
  }
  return Ok();
}

}  // namespace base
