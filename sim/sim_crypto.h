// The simulated service's own key handling, on OpenSSL directly so that it checks the client
// independently of the client's crypto package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct KeyPair {
  std::string d, x, y;  // 32 bytes each, big-endian
  std::string spki;     // public key as DER SubjectPublicKeyInfo
};

KeyPair GenerateP256();
std::string RandomBytes(std::size_t n);
// True when der is a valid ECDSA signature of SHA-256(message) under the public key in spki.
bool VerifySHA256Signature(std::string_view spki, std::string_view message, std::string_view der);
std::string SHA1Hex(std::string_view data);
// True when der is a DER SubjectPublicKeyInfo holding a P-256 public key.
bool IsP256SPKI(std::string_view der);
// The P-256 ECDH shared secret (the x coordinate, 32 bytes) of the private scalar d (32 bytes) and the
// peer point (x, y, 32 bytes each), or nothing when the point is not on the curve.
std::optional<std::string> P256SharedSecret(std::string_view d, std::string_view x, std::string_view y);

}  // namespace sim
