// AESCTRHelper: the AES-256-CTR + HMAC-SHA256 sealing of request and response payloads.
//
// Sealed form: ciphertext (n bytes) || IV (16 bytes, the first counter block) || HMAC-SHA256 tag
// (32 bytes) over ciphertext || IV. The counter is the whole 16-byte block, incremented as one
// 128-bit big-endian number.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

namespace detail {
class KeyedContexts;
}  // namespace detail

struct AESCTRHelper {
  AESCTRHelper();
  AESCTRHelper(base::SecretBytes aesKey, base::SecretBytes hmacKey);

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
  // Opens a sealed payload that stays untouched, straight into the text that is returned: the same
  // checks and errors as Decrypt, without a copy of the sealed bytes.
  base::Result<std::string> DecryptToString(std::span<const std::uint8_t> sealed) const;

  // {"aes_key": std base64, "hmac_key": std base64} in that order.
  nlohmann::ordered_json ToJSON() const;
  // Keys are matched without regard to ASCII case; a missing or null member leaves the key empty;
  // a value that is not standard padded base64 text fails.
  static base::Result<AESCTRHelper> FromJSON(const nlohmann::ordered_json& value);
  static base::Result<AESCTRHelper> FromJSON(const nlohmann::json& value);

  // Equal keys; the contexts below do not count.
  friend bool operator==(const AESCTRHelper& a, const AESCTRHelper& b) {
    return a.AESKey == b.AESKey && a.HMACKey == b.HMACKey;
  }

 private:
  struct ContextCache;

  // The keyed contexts for the current keys, made on first use; null when they cannot be made (a bad
  // key, a failing OpenSSL) or were made from other keys (a key reassigned after the first use).
  // Either way the caller sets up its contexts per call, as the helper always did.
  const detail::KeyedContexts* contexts() const;
  // HMAC-SHA256 of `data` under the HMAC key, with the keyed context when there is one.
  base::Status tag(std::span<const std::uint8_t> data, std::array<std::uint8_t, 32>& out) const;
  base::Status checkTag(std::span<const std::uint8_t> sealed) const;
  base::Status transform(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out, std::size_t size) const;

  // Shared by every copy, like the keys, so the copy each received message gets of the session's
  // helper finds the contexts already made; freed with the last copy.
  std::shared_ptr<ContextCache> cache_;
};

// A helper with two fresh 32-byte keys.
AESCTRHelper NewAESCTRHelper();

}  // namespace quolink::crypto
