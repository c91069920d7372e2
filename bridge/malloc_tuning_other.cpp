// Allocators without per-thread arenas to cap: nothing to do.
#include "bridge/malloc_tuning.h"

namespace bridge {

void CapAllocatorArenas() {}

}  // namespace bridge
