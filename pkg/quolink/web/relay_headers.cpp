// Request headers that make a call look like the service's web client in a mobile browser.
#include "quolink/web/relay_headers.h"

#include <fmt/format.h>

#include "quolink/session/settings.h"

namespace quolink::util {
void BuildRelayHeaders(HTTPHeaders& headers, std::string_view apiKey, std::string_view contentType,
                       std::string_view accept) {
  // The fourteen below, and room for the one or two a caller adds (the cookie and its hash).
  headers.Reserve(headers.Fields().size() + 16);
  headers.Set("sec-ch-ua", kSecCHUA);
  headers.Set("x-user-agent", "grpc-web-javascript/0.1");
  headers.Set("x-goog-api-key", apiKey);
  if (!contentType.empty()) headers.Set("content-type", contentType);
  headers.Set("sec-ch-ua-mobile", "?1");
  headers.Set("user-agent", kUserAgent);
  headers.Set("sec-ch-ua-platform", "\"Android\"");
  headers.Set("accept", accept);
  headers.Set("origin", kWebClientOrigin);
  headers.Set("sec-fetch-site", "cross-site");
  headers.Set("sec-fetch-mode", "cors");
  headers.Set("sec-fetch-dest", "empty");
  headers.Set("referer", fmt::format("{}/", kWebClientOrigin));
  headers.Set("accept-language", "en-US,en;q=0.9");
}

}  // namespace quolink::util
