// The replaced global operator new behind benchalloc; kept in its own file so the compiler never sees
// the allocation and a deallocation inlined together.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <openssl/crypto.h>

namespace {
// Shared by all threads: while this is false, Count leaves both tallies alone.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_bytes{0};
}  // namespace

namespace benchalloc {

void Start() {
  // The tallies are cleared before counting turns on, so no allocation counted in this run is
  // wiped.
  g_allocs = 0;
  g_bytes = 0;
  g_counting = true;
}

void Count(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
}

namespace {
void* CountingMalloc(std::size_t size, const char*, int) {
  Count(size);
  // Plain malloc bypasses the replaced operator new, so each request is counted once.
  return std::malloc(size);
}
void* CountingRealloc(void* p, std::size_t size, const char*, int) {
  // Adds the full new size, not the growth: going from 100 to 150 bytes adds 150.
  Count(size);
  return std::realloc(p, size);
}
void CountingFree(void* p, const char*, int) { std::free(p); }
}  // namespace

bool InstallOpenSSLHooks() { return CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1; }

// Saving the previous state lets pauses nest: an inner one restores false, the outermost true.
Paused::Paused() : was_counting_(g_counting.exchange(false)) {}
Paused::~Paused() { g_counting = was_counting_; }

Counts Stop() {
  g_counting = false;
  return {g_allocs.load(), g_bytes.load()};
}

}  // namespace benchalloc

void* operator new(std::size_t size) {
  benchalloc::Count(size);
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
