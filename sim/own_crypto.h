// The simulated phone's own symmetric cryptography, on OpenSSL directly: the payload seal it shares
// with a paired client, and the digests and derivations pairing needs. Nothing here comes from the
// client's crypto package, so a fault in that package cannot pass on both sides.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The sealed payload form: AES-256-CTR ciphertext, then the 16-byte initial counter block, then
// HMAC-SHA256 under hmacKey of ciphertext and counter block. Nothing when a key is not 32 bytes.
std::optional<std::string> SealPayload(std::string_view aesKey, std::string_view hmacKey, std::string_view plaintext);
// The plaintext of a sealed payload, or the reason it does not open ("input data is too short",
// "HMAC mismatch"). The tag is checked before anything is decrypted.
struct Opened {
  std::optional<std::string> plaintext;
  std::string problem;
};
Opened OpenPayload(std::string_view aesKey, std::string_view hmacKey, std::string_view sealed);

std::string SHA256(std::string_view data);
std::string SHA512(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
// HKDF with SHA-256 (RFC 5869), `length` bytes of output.
std::string HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sim
