// Random bytes from the secure random source: straight from it (keys), or for values that are public
// once used (identifiers, nonces) from a per-thread pool.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace base {

// Fills `out` straight from the secure random source. Fails with "secure random source: <OpenSSL's
// reason>" when the source does.
[[nodiscard]] Status SecureRandom(std::span<std::uint8_t> out);

// Fills `out` from the secure random source by way of a per-thread pool refilled 512 bytes at a
// time: each call into the source costs about as much for 16 bytes as for 512 (a few microseconds:
// it locks and checks its generator), and ids and nonces are drawn several times per message sent.
// Bytes handed out are wiped from the pool; a forked child never repeats its parent's. Requests
// larger than a quarter of the pool go to the source directly. Keys do not come from here: they are
// drawn straight from the source so that no copy of them waits in memory. Fails only when the source
// does, as SecureRandom.
[[nodiscard]] Status PooledRandom(std::span<std::uint8_t> out);

}  // namespace base
