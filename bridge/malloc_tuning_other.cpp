// Allocators without per-thread arenas to cap or a call that returns free pages: nothing to do.
#include "bridge/malloc_tuning.h"

namespace bridge {

void CapAllocatorArenas() {}

bool ReturnFreePages() { return false; }

}  // namespace bridge
