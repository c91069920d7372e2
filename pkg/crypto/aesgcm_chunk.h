// Internal: one AES-256-GCM context, keyed once, that seals or opens the chunks of one media body.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "crypto/evp.h"

namespace quolink::crypto::detail {

using ChunkAAD = std::array<std::uint8_t, 5>;

ChunkAAD MakeChunkAAD(std::uint32_t index, bool last);

class GCMChunkCipher {
 public:
  // key must be 32 bytes (checked by AESGCMHelper::New).
  GCMChunkCipher(std::span<const std::uint8_t> key, bool encrypt);

  // Writes nonce || ciphertext || tag (plaintext.size() + 28 bytes) to out; nonce is 12 fresh random
  // bytes. Stops the process when the cipher fails.
  void encryptChunk(const std::uint8_t* nonce, std::span<const std::uint8_t> plaintext,
                    std::span<const std::uint8_t> aad, std::uint8_t* out);

  // Opens nonce || ciphertext || tag in place and returns the plaintext, a view into chunk.
  // "invalid encrypted data length (got=%d)" below 12 bytes, ErrMessageAuthentication on a bad tag
  // (the partly decrypted bytes are wiped then).
  base::Result<std::span<std::uint8_t>> decryptChunk(std::span<std::uint8_t> chunk, std::span<const std::uint8_t> aad);

 private:
  CipherCtx ctx_;
};

}  // namespace quolink::crypto::detail
