// The verification emoji of Google-account pairing: the two tables and the pick from the handshake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace quolink::pair_google {

// Version 0: 305 entries in the phone's order, one duplicate included. UTF-8 texts.
const std::vector<std::string>& VerificationEmojiV0();
// Version 1: 308 entries, built once from version 0 (duplicates dropped, 14 appended, 10 removed).
const std::vector<std::string>& VerificationEmojiV1();

// The emoji for the first four bytes of the handshake's auth string read as a big-endian number N:
// V0[N mod 305] or V1[N mod 308]; other versions fail with "unsupported verification code version %d".
[[nodiscard]] base::Result<std::string> verificationEmoji(std::int32_t version, std::uint32_t n);

}  // namespace quolink::pair_google
