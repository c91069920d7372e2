// The payload keys of a Google-account session, derived from the UKEY2 next-protocol secret.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/result.h"
#include "crypto/aesctr.h"

namespace quolink::pair_google {

// HKDF-SHA256 (extract with the salt, expand with the info) to 32 bytes. Cannot fail with these
// sizes; a failure of the crypto library stops the process.
base::Bytes doHKDF(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                   std::span<const std::uint8_t> info);

// The phone's hash of a key: h = 1, then h = 31 * h + b for each byte b read as signed 8-bit, in
// wrapping signed 32-bit arithmetic.
std::int32_t keyHash(std::span<const std::uint8_t> key);

// The two direction keys in the order version 1 hashes them: the smaller keyHash first, Ks first
// when both are equal.
std::pair<const base::Bytes*, const base::Bytes*> orderDirectionKeys(const base::Bytes& kc, const base::Bytes& ks);

// Version 0: AESKey = Kc, HMACKey = Ks. Version 1: both keys from SHA-256 of (salt, ordered Kc/Ks)
// with the version-1 labels of the settings. Other versions fail with
// "unsupported key derivation version %d".
[[nodiscard]] base::Result<crypto::AESCTRHelper> deriveRequestCrypto(std::span<const std::uint8_t> nextKey,
                                                                     std::int32_t version);

}  // namespace quolink::pair_google
