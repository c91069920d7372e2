// Reading a descriptor to its end: standard input for `send -` and `pair --cookies -`, and the sign-in
// window's output.
#pragma once

#include <string>

#include "base/result.h"

namespace cli {

// Everything `fd` gives until end of file; reads interrupted by a signal are retried.
base::Result<std::string> ReadAll(int fd);

}  // namespace cli
