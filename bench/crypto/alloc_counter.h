// Counts heap allocations between Start and Stop: operator new (replaced in this benchmark binary) and
// OpenSSL's allocator (hooked by InstallOpenSSLHooks, which must run before OpenSSL allocates anything).
#pragma once

#include <cstddef>
#include <cstdint>

namespace benchalloc {

struct Counts {
  std::uint64_t allocs = 0;
  std::uint64_t bytes = 0;
};

// Returns false when OpenSSL had already allocated and refused the hooks.
bool InstallOpenSSLHooks();
// Adds one allocation of size bytes while counting is on.
void Count(std::size_t size);
void Start();
Counts Stop();

// Leaves out the allocations made while it lives (a benchmark's own scaffolding).
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  bool was_counting_;
};

}  // namespace benchalloc
