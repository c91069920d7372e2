// The JSON writer of everything we emit: compact, keys in byte order at every level, and strings safe
// to embed anywhere ("<", ">", "&", U+2028 and U+2029 escaped; bad UTF-8 written as \ufffd).
//
// Written by hand because nlohmann-json's dump() can neither escape "<", ">", "&", U+2028 and U+2029
// nor fail on NaN and infinities (it writes null), and the parent relies on both.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// Appends s as a quoted JSON string literal.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the compact form of v. Fails (appending an unspecified prefix) on a NaN or infinite
// number and on binary values, which have no JSON form.
[[nodiscard]] Status AppendJSON(std::string& out, const nlohmann::json& v);

[[nodiscard]] Result<std::string> MarshalJSON(const nlohmann::json& v);

}  // namespace base
