// AESCTRHelper: the AES-256-CTR + HMAC-SHA256 sealing of request and response payloads.
//
// Sealed form: ciphertext (n bytes) || IV (16 bytes, the first counter block) || HMAC-SHA256 tag
// (32 bytes) over ciphertext || IV. The counter is the whole 16-byte block, incremented as one
// 128-bit big-endian number.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/result.h"
#include "base/secret_bytes.h"

namespace quolink::crypto {

inline const base::Error ErrInputTooShort = base::Error::New("input data is too short");
inline const base::Error ErrHMACMismatch = base::Error::New("HMAC mismatch");

// The AES key has a length AES-256 cannot use.
struct KeySizeError {
  std::size_t size;
  std::string message() const;
};

struct AESCTRHelper {
  // Shared by every copy of the helper and wiped when the last one goes.
  base::SecretBytes AESKey;   // "aes_key", 32 bytes
  base::SecretBytes HMACKey;  // "hmac_key", 32 bytes

  // Seals plaintext with a fresh random IV. Fails with KeySizeError for a bad AES key or with the
  // random source's error.
  base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> plaintext) const;

  // Opens a sealed payload in place: the buffer is consumed and comes back as the plaintext.
  // ErrInputTooShort below 48 bytes, ErrHMACMismatch when the tag differs; nothing is decrypted
  // before the tag has been checked.
  base::Result<base::Bytes> Decrypt(base::Bytes sealed) const;

  // {"aes_key": std base64, "hmac_key": std base64} in that order.
  nlohmann::ordered_json ToJSON() const;
  // Keys are matched without regard to ASCII case; a missing or null member leaves the key empty;
  // a value that is not standard padded base64 text fails.
  static base::Result<AESCTRHelper> FromJSON(const nlohmann::ordered_json& value);
  static base::Result<AESCTRHelper> FromJSON(const nlohmann::json& value);

  friend bool operator==(const AESCTRHelper&, const AESCTRHelper&) = default;
};

// A helper with two fresh 32-byte keys.
AESCTRHelper NewAESCTRHelper();

}  // namespace quolink::crypto
