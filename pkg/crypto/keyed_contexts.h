// KeyedContexts: the AES-256-CTR and HMAC-SHA256 contexts of one pair of payload keys, set up once
// and reused by every sealing and opening under those keys.
//
// Setting up contexts cost more than the work on a 1 KiB payload: a fresh cipher context per call
// scheduled the AES key again, and a fresh HMAC context hashed the key pads again, each with several
// allocations and a wipe on the way out. Here one context of each kind waits as a spare. A call takes
// it with one atomic exchange, restarts it (the cipher with the new IV only, HMAC with the key it
// already holds) and puts it back. A call that finds the spare taken, because another thread seals or
// opens at the same moment, sets up a context of its own and frees it afterwards: nobody waits on a
// lock, and no context is ever used by two threads at once.
//
// The contexts hold key-derived state, so they live exactly as long as this object, which holds the
// keys themselves; OpenSSL wipes them when they are freed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "base/result.h"
#include "base/secret_bytes.h"

namespace quolink::crypto::detail {

using Tag256 = std::array<std::uint8_t, 32>;

class KeyedContexts {
 public:
  // Fails with KeySizeError for an AES key that is not 32 bytes, for an empty HMAC key (both are
  // left to the per-call path, which reports them as it always has), or with OpenSSL's error.
  static base::Result<std::unique_ptr<KeyedContexts>> New(const base::SecretBytes& aesKey,
                                                          const base::SecretBytes& hmacKey);
  ~KeyedContexts();
  KeyedContexts(const KeyedContexts&) = delete;
  KeyedContexts& operator=(const KeyedContexts&) = delete;

  // True when made from these very key buffers. Key buffers never change and this object keeps its
  // own alive, so the same buffer means the same key; equal bytes in another buffer do not count.
  bool SameKeys(const base::SecretBytes& aesKey, const base::SecretBytes& hmacKey) const;

  // HMAC-SHA256 of `data` under the HMAC key.
  base::Status Tag(std::span<const std::uint8_t> data, Tag256& tag) const;

  // AES-256-CTR of `size` bytes from `in` to `out`, the counter starting at the 16-byte block `iv`.
  // CTR is its own inverse, so this both encrypts and decrypts; `in` may equal `out`.
  base::Status Transform(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t size) const;

 private:
  KeyedContexts(base::SecretBytes aesKey, base::SecretBytes hmacKey);

  EVP_MAC_CTX* newMac() const;
  EVP_CIPHER_CTX* newCipher() const;

  base::SecretBytes aesKey_;
  base::SecretBytes hmacKey_;
  // The spares; null while a call has taken one. Acquire on taking and release on giving back order
  // one call's use of a context before the next call's.
  mutable std::atomic<EVP_MAC_CTX*> spareMac_{nullptr};
  mutable std::atomic<EVP_CIPHER_CTX*> spareCipher_{nullptr};
};

}  // namespace quolink::crypto::detail
