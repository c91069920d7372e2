// The secure random source, and the per-thread pool behind PooledRandom.
#include "base/pooled_random.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/openssl_error.h"

namespace base {
namespace {

// A forked child starts its pools over: it sees a fork count its parent did not. (Asking for the
// process id instead is a system call on every draw.)
std::atomic<std::uint64_t> forks{0};

void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t ForkCount() {
  // Registered before the first bytes are drawn, so every fork that could copy a pool is counted.
  static const bool registered = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  if (!registered) std::abort();
  return forks.load(std::memory_order_relaxed);
}

class Pool {
 public:
  static constexpr std::size_t kSize = 512;

  Status Take(std::span<std::uint8_t> out) {
    const std::uint64_t generation = ForkCount();
    if (used_ + out.size() > bytes_.size() || generation != generation_) {
      // What was left is dropped, never handed out later.
      std::memset(bytes_.data(), 0, bytes_.size());
      used_ = bytes_.size();
      if (auto st = SecureRandom(bytes_); !st) return st;
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    std::memset(bytes_.data() + used_, 0, out.size());
    used_ += out.size();
    return Ok();
  }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t used_ = bytes_.size();
  std::uint64_t generation_ = 0;
};

}  // namespace

Status SecureRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; keys and nonces are tiny, but stay correct for any size.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(out.size() - done, kMaxPiece);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) return Fail(OpenSSLFailure("secure random source"));
    done += n;
  }
  return Ok();
}

Status PooledRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return Ok();  // an empty span may have no storage to copy into
  if (out.size() > Pool::kSize / 4) return SecureRandom(out);
  thread_local Pool pool;
  return pool.Take(out);
}

}  // namespace base
