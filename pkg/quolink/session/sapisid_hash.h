// The SAPISIDHASH authorization of requests made with a Google account's cookies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quolink::util {

// "SAPISIDHASH <t>_<40 hex digits of SHA-1("<t> <sapisid> <origin>")>", t in Unix seconds.
std::string SAPISIDHash(std::string_view origin, std::string_view sapisid, std::int64_t unixSeconds);

}  // namespace quolink::util
