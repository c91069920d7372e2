// The fixed request headers of the service's web client, and the SAPISIDHASH authorization.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quolink/http/http_transport.h"

namespace quolink::util {

// Sets the web client's headers in their fixed order, each replacing any earlier value. An empty
// content type leaves "content-type" unset.
void BuildRelayHeaders(HTTPHeaders& headers, std::string_view contentType, std::string_view accept);

// "SAPISIDHASH <t>_<40 hex digits of SHA-1("<t> <sapisid> <origin>")>", t in Unix seconds.
std::string SAPISIDHash(std::string_view origin, std::string_view sapisid, std::int64_t unixSeconds);

}  // namespace quolink::util
