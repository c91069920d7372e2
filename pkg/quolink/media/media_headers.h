// The fixed request headers of media uploads and downloads.
#pragma once

#include <string_view>

#include "quolink/http/http_transport.h"

namespace quolink::util {

// The headers of both upload steps, in their fixed order. Each of the five values is left out when
// empty: the start carries protocol "resumable" and no offset, the finalize carries offset "0" and
// no protocol. No cookies and no API key: the upload endpoint takes neither.
void BuildUploadHeaders(HTTPHeaders& headers, std::string_view contentLength, std::string_view command,
                        std::string_view offset, std::string_view contentType, std::string_view protocol);

// The headers of a download, carrying `metadata` (the base64 download request) in
// "x-goog-download-metadata". No content type, no cookies, no API key.
void AddDownloadHeaders(HTTPHeaders& headers, std::string_view metadata);

}  // namespace quolink::util
