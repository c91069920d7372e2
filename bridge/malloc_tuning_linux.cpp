// Linux only, and within it glibc's allocator only (other C libraries have neither call).
//
// Measured with the hour-long soak (bench/soak/soak.py; bench/RESULTS.md has the runs): with glibc's
// defaults the bridge's anonymous memory kept rising while its live heap stayed flat. Each new
// thread may take an arena of its own (up to eight per core), and the freed memory left in each
// arena between long-lived blocks stays resident. One arena holds far less, and handing its free
// pages back now and then keeps the rest from creeping; the bridge's few threads spend their time
// waiting on the network, so they do not queue for the one arena's lock.
#include "bridge/malloc_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bridge {

void CapAllocatorArenas() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

bool ReturnFreePages() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
  return true;
#else
  return false;
#endif
}

}  // namespace bridge
