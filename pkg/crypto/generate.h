// Fresh key material from the secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/base64.h"
#include "base/result.h"
#include "crypto/ecdsa.h"

namespace quolink::crypto {

// Fills `out` from the secure random source; its failure is returned as the error.
base::Status ReadRandom(std::span<std::uint8_t> out);

// `length` random bytes. A failing random source stops the process with
// "failed to read random bytes: <cause>".
base::Bytes GenerateKey(std::size_t length);

// A new P-256 key pair in JWK form. Failure to generate or encode stops the process.
JWK GenerateECDSAKey();

}  // namespace quolink::crypto
