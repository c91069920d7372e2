// Key derivation after the handshake: the direction keys, then the version's payload keys.
#include "quolink/pair_google/key_derivation.h"

#include <fmt/format.h>
#include <cstdlib>

#include "crypto/hash.h"
#include "quolink/session/settings.h"

namespace quolink::pair_google {

// Turns the handshake's next-protocol secret into the AES and HMAC keys for payloads.
// deriveRequestCrypto first expands the secret into two direction keys through doHKDF, then either
// uses them directly or, for version 1, orders them by keyHash and hashes them into new material.
// The functions keep no state.
base::Bytes doHKDF(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                   std::span<const std::uint8_t> info) {
  auto out = crypto::HKDFSHA256(secret, salt, info, 32);
  if (!out) {
    fmt::print(stderr, "fatal: HKDF failed: {}\n", out.error().message());
    std::abort();
  }
  return std::move(*out);
}

std::int32_t keyHash(std::span<const std::uint8_t> key) {
  // Unsigned arithmetic wraps by definition; the result is the same bits as the phone's signed sum.
  std::uint32_t h = 1;
  // The cast through int8_t makes bytes from 0x80 up negative: the single byte 0x01 gives 31 + 1 =
  // 32, but 0xFF gives 31 - 1 = 30. An empty key gives 1.
  for (std::uint8_t b : key)
    h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(b)));
  return static_cast<std::int32_t>(h);
}

// The result points into the arguments, so both keys must outlive it and stay unmodified.
std::pair<const base::Bytes*, const base::Bytes*> orderDirectionKeys(const base::Bytes& kc, const base::Bytes& ks) {
  if (keyHash(kc) < keyHash(ks)) return {&kc, &ks};
  return {&ks, &kc};
}

base::Result<crypto::AESCTRHelper> deriveRequestCrypto(std::span<const std::uint8_t> nextKey, std::int32_t version) {
  const std::span<const std::uint8_t> salt = crypto::AsBytes(UKEY2D2DSalt);
  base::Bytes kc = doHKDF(nextKey, salt, crypto::AsBytes(UKEY2ClientLabel));
  base::Bytes ks = doHKDF(nextKey, salt, crypto::AsBytes(UKEY2ServerLabel));
  crypto::AESCTRHelper keys;
  switch (version) {
    case 0:
      keys.AESKey = std::move(kc);
      keys.HMACKey = std::move(ks);
      return keys;
    case 1: {
      auto [first, second] = orderDirectionKeys(kc, ks);
      base::Bytes material(salt.begin(), salt.end());
      material.insert(material.end(), first->begin(), first->end());
      material.insert(material.end(), second->begin(), second->end());
      base::Bytes m = crypto::SHA256(material);
      keys.AESKey = doHKDF(m, crypto::AsBytes(kKeyDerivationV1AESSalt), crypto::AsBytes(kKeyDerivationV1AESInfo));
      keys.HMACKey = doHKDF(m, crypto::AsBytes(kKeyDerivationV1HMACSalt), crypto::AsBytes(kKeyDerivationV1HMACInfo));
      return keys;
    }
    default: return base::Fail(base::Error::New(fmt::format("unsupported key derivation version {}", version)));
  }
}

}  // namespace quolink::pair_google
