// The header lines a bare libcurl floor sends: exactly the client's fields, one line each, and an empty
// "Expect:" so that libcurl adds no header of its own to a POST (the client's engine sends none either).
#pragma once

#include <curl/curl.h>

#include "quolink/http/http_transport.h"

namespace bench {

// The caller frees the list with curl_slist_free_all.
inline curl_slist* BareCurlHeaders(const quolink::HTTPHeaders& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers.Fields()) list = curl_slist_append(list, (name + ": " + value).c_str());
  return curl_slist_append(list, "Expect:");
}

}  // namespace bench
