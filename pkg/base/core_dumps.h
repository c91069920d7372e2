// Turning off core dumps for this process: a dump would write keys, tokens and message bodies that
// sit in memory to a file anyone with access to the dump directory can read.
#pragma once

#include "base/result.h"

namespace base {

// Sets RLIMIT_CORE to zero, soft and hard, so neither this process nor its children can raise it again.
Status DisableCoreDumps();

}  // namespace base
