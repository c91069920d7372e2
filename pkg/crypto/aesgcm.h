// AESGCMHelper: the chunked AES-256-GCM format of media files, and its whole-body writer.
//
// Format: 0x00, log2 of the raw chunk size (15 when written here), then chunks back to back. Each chunk
// is nonce (12) || ciphertext || tag (16); every chunk but the last is exactly the raw chunk size. The
// additional data of chunk i is 5 bytes: 0x01 for the last chunk else 0x00, then i as big-endian u32,
// so truncation at a chunk boundary and reordering both fail authentication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/result.h"

namespace quolink::crypto {

class AESGCMDecryptStream;

// GCM tag or additional data did not verify.
inline const base::Error ErrMessageAuthentication = base::Error::New("message authentication failed");

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;
inline constexpr std::size_t kMediaChunkSizeExponent = 15;
inline constexpr std::size_t kMediaChunkSize = std::size_t{1} << kMediaChunkSizeExponent;
inline constexpr std::size_t kMediaChunkPlaintext = kMediaChunkSize - kGCMNonceSize - kGCMTagSize;

// A media key. Immutable once made; share it between an upload and any number of download streams.
class AESGCMHelper {
 public:
  // Fails with "unsupported AES key length (got=%d expected=32)".
  static base::Result<std::shared_ptr<const AESGCMHelper>> New(std::span<const std::uint8_t> key);

  // The whole chunked format of plaintext, with a fresh random nonce per chunk. A failing random
  // source stops the process ("out of randomness: ...").
  base::Bytes EncryptData(std::span<const std::uint8_t> plaintext) const;

  // The same format as EncryptData, appended to out, which grows once to its final size. An upload
  // seals straight into the string that becomes its request body, with no second copy of the body.
  void EncryptDataTo(std::span<const std::uint8_t> plaintext, std::string& out) const;

 private:
  explicit AESGCMHelper(base::Bytes key) : key_(std::move(key)) {}
  friend class AESGCMDecryptStream;
  base::Bytes key_;
};

// Same as AESGCMHelper::New, under the name the rest of the library uses.
inline base::Result<std::shared_ptr<const AESGCMHelper>> NewAESGCMHelper(std::span<const std::uint8_t> key) {
  return AESGCMHelper::New(key);
}

}  // namespace quolink::crypto
