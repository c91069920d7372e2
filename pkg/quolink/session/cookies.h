// Reading the cookies a response sets, by the usual Set-Cookie rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/secret_bytes.h"

namespace quolink {

// The cookies as a session keeps them: each value in a shared buffer that is wiped with its last holder.
using SecretCookieMap = std::map<std::string, base::SecretBytes>;

// The name and value of one Set-Cookie header; nullopt when it is malformed. Attributes (expiry,
// path, domain) are ignored: the client keeps whatever value the service last sent.
std::optional<std::pair<std::string, std::string>> ParseSetCookie(std::string_view header);

// Whether one cookie can go into a Cookie header as it is: a non-empty name without control
// characters, white space, "=" or ";", and a value without control characters or ";". Anything else
// could end the header early or add cookies (or header lines) of its own.
bool IsSendableCookie(std::string_view name, std::string_view value);

// An error naming the first cookie that IsSendableCookie refuses (never its value; the name only
// when it is printable).
base::Status CheckCookies(const SecretCookieMap& cookies);

}  // namespace quolink
