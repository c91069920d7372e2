// AESGCMDecryptStream: opens a chunked AES-256-GCM media body while it arrives, one chunk in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/base64.h"
#include "base/result.h"
#include "crypto/aesgcm.h"
#include "crypto/stream.h"

namespace quolink::crypto {

namespace detail {
class GCMChunkCipher;
}

// Chunks larger than this are refused before anything is allocated for them.
inline constexpr std::uint64_t kMaxMediaChunkSize = 4194304;

// Only authenticated plaintext is ever handed out. The format carries no lengths, so the stream keeps
// one byte of look-ahead: a chunk is the last one exactly when the body ends inside it.
//
// Any failure is final: later Read and WriteTo calls return the same error, so a caller that retries
// cannot skip a chunk that failed to authenticate. Used by one task at a time.
class AESGCMDecryptStream final : public ByteSource {
 public:
  // Takes ownership of source; Close closes it.
  AESGCMDecryptStream(std::shared_ptr<const AESGCMHelper> crypto, std::unique_ptr<ByteSource> source);
  ~AESGCMDecryptStream() override;
  // unread_ points into buf_, so the stream stays where it was made.
  AESGCMDecryptStream(const AESGCMDecryptStream&) = delete;
  AESGCMDecryptStream& operator=(const AESGCMDecryptStream&) = delete;

  // Copies up to dst.size() bytes of plaintext. Returns 0 at the end of the stream (once the last
  // chunk has been handed out completely). Errors, with n the 1-based chunk number:
  //   the source's error or ErrEndOfStream/ErrUnexpectedEndOfStream while reading the 2-byte header,
  //   "invalid first-byte header signature (got=%o, expected=%o)", "chunk size too large (%d > %d)",
  //   "failed to read chunk #n: <cause>", "failed to decrypt chunk #n: <cause>".
  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override;

  // Writes all remaining plaintext to sink and returns how many bytes were written. Besides the
  // errors of Read: "failed to write existing unread data: <cause>", "failed to write chunk #n: <cause>"
  // (ErrShortWrite when the sink takes fewer bytes without an error).
  base::Result<std::uint64_t> WriteTo(ByteSink& sink);

  // Closes the source, in any state.
  base::Status Close() override;

 private:
  base::Status initStream();
  base::Result<std::span<std::uint8_t>> readChunk();
  // Records err as the final state of the stream and returns it.
  base::Error fail(base::Error err);

  std::shared_ptr<const AESGCMHelper> crypto_;
  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<detail::GCMChunkCipher> cipher_;
  base::Bytes buf_;  // chunk size + 1 bytes once the header is read; the last byte is the look-ahead
  std::size_t chunk_size_ = 0;
  std::span<std::uint8_t> unread_;
  std::uint32_t chunk_index_ = 0;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace quolink::crypto
