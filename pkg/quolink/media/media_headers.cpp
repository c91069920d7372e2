// Request headers of the media endpoint: those of the web client's browser, and the upload protocol's.
#include "quolink/media/media_headers.h"

#include <fmt/format.h>

#include "quolink/session/settings.h"
#include "quolink/web/relay_headers.h"

namespace quolink::util {
namespace {

// What every media request carries. "accept-encoding" is sent as a literal header; the transport
// hands the body over as received (HTTPRequest::RawContent), so nothing is decoded on our side.
void BuildMediaBaseHeaders(HTTPHeaders& headers) {
  headers.Set("sec-ch-ua", kSecCHUA);
  headers.Set("sec-ch-ua-mobile", "?1");
  headers.Set("sec-ch-ua-platform", "\"Android\"");
  headers.Set("user-agent", kUserAgent);
  headers.Set("accept", "*/*");
  headers.Set("origin", kWebClientOrigin);
  headers.Set("referer", fmt::format("{}/", kWebClientOrigin));
  headers.Set("sec-fetch-site", "cross-site");
  headers.Set("sec-fetch-mode", "cors");
  headers.Set("sec-fetch-dest", "empty");
  headers.Set("accept-encoding", "gzip, deflate, br");
  headers.Set("accept-language", "en-US,en;q=0.9");
}

}  // namespace

void BuildUploadHeaders(HTTPHeaders& headers, std::string_view contentLength, std::string_view command,
                        std::string_view offset, std::string_view contentType, std::string_view protocol) {
  BuildMediaBaseHeaders(headers);
  headers.Set("content-type", "application/x-www-form-urlencoded;charset=UTF-8");
  if (!protocol.empty()) headers.Set("x-goog-upload-protocol", protocol);
  if (!command.empty()) headers.Set("x-goog-upload-command", command);
  if (!offset.empty()) headers.Set("x-goog-upload-offset", offset);
  if (!contentLength.empty()) headers.Set("x-goog-upload-header-content-length", contentLength);
  if (!contentType.empty()) headers.Set("x-goog-upload-header-content-type", contentType);
}

void AddDownloadHeaders(HTTPHeaders& headers, std::string_view metadata) {
  BuildMediaBaseHeaders(headers);
  headers.Set("x-goog-download-metadata", metadata);
}

}  // namespace quolink::util
