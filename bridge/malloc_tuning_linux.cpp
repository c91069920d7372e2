// Linux only, and within it glibc's allocator only (other C libraries have no such setting).
//
// Measured with the hour-long soak (bench/soak/soak.py; bench/RESULTS.md has the runs): with glibc's
// defaults the bridge's anonymous memory kept rising while its live heap stayed flat. Each new
// thread may take an arena of its own (up to eight per core), and the freed memory left in each
// arena between long-lived blocks stays resident. One arena holds far less; the bridge's few
// threads spend their time waiting on the network, so they do not queue for the one arena's lock.
// Handing free pages back on a timer (malloc_trim every 30 s) measured no better over the hour
// and would wake an idle bridge twice a minute, so there is none.
// What still grows over the hour is glibc's per-thread caches of freed blocks (at most 7 blocks of
// each of 64 sizes a thread); with them off the hour is flat. They have no mallopt setting, only
// GLIBC_TUNABLES read at start, so they keep glibc's default rather than the bridge re-executing itself.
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

}  // namespace bridge
