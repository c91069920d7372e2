// Minimal byte-stream interfaces, so the media decryptor can read from any body (memory, file, HTTP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace quolink::crypto {

// The source ended before anything was read where something was required.
inline const base::Error ErrEndOfStream = base::Error::New("end of stream");
// The source ended part way through a read that needed a fixed number of bytes.
inline const base::Error ErrUnexpectedEndOfStream = base::Error::New("unexpected end of stream");
// A sink accepted fewer bytes than it was given without saying why.
inline const base::Error ErrShortWrite = base::Error::New("short write");

// A readable, closable byte stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to dst.size() bytes into dst. Returns the count, at least 1 when dst is not empty,
  // or 0 at the end of the stream. May return fewer bytes than asked for. A body that ends before its
  // announced length may report ErrUnexpectedEndOfStream.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> dst) = 0;
  virtual base::Status Close() = 0;
};

// A writable byte stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes data and returns how many bytes were taken; fewer than data.size() without an error is
  // treated by callers as ErrShortWrite.
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

// Reads until dst is full. Fails with ErrEndOfStream when the source ends before the first byte,
// ErrUnexpectedEndOfStream when it ends later, or the source's own error.
base::Status ReadFull(ByteSource& source, std::span<std::uint8_t> dst);

}  // namespace quolink::crypto
