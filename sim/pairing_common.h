// Small helpers the pairing files share: the fixed records both steps must carry, and random ids.
#pragma once

#include <cstdint>
#include <string>

#include "quoproto/authentication.pb.h"

namespace sim {

// Every QR-code and Google-account pairing request carries these browser details; the differences
// from them, or "" when there are none.
std::string BrowserDetailsProblem(const authentication::BrowserDetails& details);
// A large positive user id (beyond what a double holds exactly).
std::int64_t RandomUserID();
std::int64_t NowMillis();
inline constexpr std::int64_t kDefaultTTL = 86400000000;
inline constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

}  // namespace sim
