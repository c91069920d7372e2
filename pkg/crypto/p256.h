// P-256 keys: import and export (raw scalar, uncompressed point, DER SubjectPublicKeyInfo), ECDSA
// with DER signatures, and ECDH.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quolink::crypto {

// A P-256 public key. Copies share the same immutable key.
class PublicKey {
 public:
  // 65 bytes 0x04 || X || Y; the point must lie on the curve.
  static base::Result<PublicKey> FromUncompressed(std::span<const std::uint8_t> point);
  // DER SubjectPublicKeyInfo of a P-256 key.
  static base::Result<PublicKey> FromPKIX(std::span<const std::uint8_t> der);

  // 0x04 || X || Y, 65 bytes.
  base::Bytes Uncompressed() const;
  // DER SubjectPublicKeyInfo (id-ecPublicKey, prime256v1, uncompressed point).
  base::Result<base::Bytes> MarshalPKIX() const;

  // Checks a DER ECDSA signature over a SHA-256 digest / over the SHA-256 of message.
  bool VerifyDigestDER(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const;
  bool VerifySHA256DER(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  friend class PrivateKey;
  std::shared_ptr<EVP_PKEY> key_;
};

// A P-256 private key (with its public half). Copies share the same immutable key.
class PrivateKey {
 public:
  // A fresh key from the secure random source; failure stops the process.
  static PrivateKey Generate();
  // A 32-byte big-endian scalar in [1, n-1].
  static base::Result<PrivateKey> FromScalar(std::span<const std::uint8_t> d);

  // The scalar as 32 big-endian bytes.
  base::Bytes Scalar() const;
  PublicKey Public() const;

  // ECDSA signature, DER-encoded (SEQUENCE of r and s), with a fresh random nonce.
  base::Result<base::Bytes> SignDigestDER(std::span<const std::uint8_t> digest) const;
  base::Result<base::Bytes> SignSHA256DER(std::span<const std::uint8_t> message) const;

  // ECDH: the 32-byte x coordinate of the shared point.
  base::Result<base::Bytes> ECDH(const PublicKey& peer) const;

 private:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace quolink::crypto
