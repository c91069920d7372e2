// Digests, HMAC-SHA256, HKDF-SHA256 and constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"

namespace quolink::crypto {

using base::Bytes;

// Digests of in-memory data cannot fail on a working system; an OpenSSL failure stops the process.
Bytes SHA1(std::span<const std::uint8_t> data);
Bytes SHA256(std::span<const std::uint8_t> data);
Bytes SHA256(std::string_view text);
Bytes SHA512(std::span<const std::uint8_t> data);
// SHA-256 into the caller's 32 bytes, for hashes taken per received message.
void SHA256Into(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out);

// HMAC-SHA256 tag (32 bytes) of data under key.
base::Result<Bytes> HMACSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF with SHA-256 (RFC 5869): extract with salt, expand with info to `length` bytes
// (at most 255 * 32; longer requests fail).
base::Result<Bytes> HKDFSHA256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::size_t length = 32);

// Equality whose running time depends only on the lengths, for comparing tags.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Views text as bytes, for the labels and salts that protocols spell as ASCII.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quolink::crypto
