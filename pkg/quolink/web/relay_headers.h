// The fixed request headers of the service's web client.
#pragma once

#include <string_view>

#include "quolink/http/http_transport.h"

namespace quolink::util {

// The browser brand list, and the user agent of the web client in its mobile browser.
inline constexpr std::string_view kSecCHUA = R"("Google Chrome";v="152", "Chromium";v="152", "Not-A.Brand";v="24")";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 Safari/537.36";

// Sets the web client's headers in their fixed order, each replacing any earlier value; `apiKey` goes
// in "x-goog-api-key" as it is (the caller's client resolved and checked it). An empty content type
// leaves "content-type" unset.
void BuildRelayHeaders(HTTPHeaders& headers, std::string_view apiKey, std::string_view contentType,
                       std::string_view accept);

}  // namespace quolink::util
