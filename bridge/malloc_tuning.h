// The C library allocator's settings for this long-lived process, whose short-lived tasks each run
// on a thread of their own (pings, stream opens, requests, one set per client).
#pragma once

namespace bridge {

// Where the allocator gives new threads arenas of their own, caps them at one. Call first in
// main(), before any thread starts. Elsewhere nothing changes.
void CapAllocatorArenas();

}  // namespace bridge
