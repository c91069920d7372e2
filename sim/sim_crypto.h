// The simulated service's own key handling, on OpenSSL directly so that it checks the client
// independently of the client's crypto package.
#pragma once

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

}  // namespace sim
