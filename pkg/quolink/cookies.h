// Reading the cookies a response sets, by the usual Set-Cookie rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quolink {

// The name and value of one Set-Cookie header; nullopt when it is malformed. Attributes (expiry,
// path, domain) are ignored: the client keeps whatever value the service last sent.
std::optional<std::pair<std::string, std::string>> ParseSetCookie(std::string_view header);

}  // namespace quolink
