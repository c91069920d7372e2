// Random generation, formatting and parsing of UUIDs.
#include "base/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Identifiers are drawn several times per message sent, and each call into the secure random source
// costs about as much for 16 bytes as for 512 (a few microseconds: it locks and checks its generator).
// So each thread draws 32 identifiers' worth at once and hands them out in order. A forked child
// starts over rather than repeat its parent's bytes: it sees a fork count its parent did not. (Asking
// for the process id instead is a system call on every identifier.)
std::atomic<std::uint64_t> forks{0};

void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t ForkCount() {
  // Registered before the first bytes are drawn, so every fork that could copy a pool is counted.
  static const bool registered = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  if (!registered) std::abort();
  return forks.load(std::memory_order_relaxed);
}

class RandomPool {
 public:
  void Take(std::uint8_t* out, std::size_t n) {
    const std::uint64_t generation = ForkCount();
    if (used_ + n > bytes_.size() || generation != generation_) {
      if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
        // Without a working random source no identifier can be trusted; there is nothing sane to go on with.
        std::abort();
      }
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out, bytes_.data() + used_, n);
    // Bytes handed out are not kept.
    std::memset(bytes_.data() + used_, 0, n);
    used_ += n;
  }

 private:
  std::array<std::uint8_t, 512> bytes_{};
  std::size_t used_ = bytes_.size();
  std::uint64_t generation_ = 0;
};

}  // namespace

UUID UUID::NewRandom() {
  thread_local RandomPool pool;
  UUID id;
  pool.Take(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

Result<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36) return Fail(Error::New("invalid UUID length: " + std::to_string(text.size())));
  UUID id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsDashPosition(i)) {
      if (text[i] != '-') return Fail(Error::New("invalid UUID format"));
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    id.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

bool UUID::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace base
