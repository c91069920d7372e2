// Letter case of ASCII text, for the names protocols treat without regard to it (schemes, hosts,
// media types, file extensions, ids).
#pragma once

#include <string>
#include <string_view>

namespace base {

// s with the ASCII letters A-Z lowered; every other byte (UTF-8 included) as it is.
std::string LowerASCII(std::string_view s);

}  // namespace base
