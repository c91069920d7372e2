// A request's header lines in the list form libcurl takes, built into storage that is kept and reused.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quolink {

// libcurl only reads a header list, so the lines and the list's nodes can live in two buffers of ours
// that keep their capacity from one request to the next. Building the list with curl_slist_append
// cost two allocations per header on every request (a relay request has about fifteen).
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // Starts a new list; the one returned by the last List() is no longer valid.
  void Clear();
  // Clear(), and the lines overwritten first: they may hold cookies or an authorization header, and
  // the storage is kept for the next request.
  void Wipe();
  // Adds one line as written on the wire, such as "Accept:" or "name: value".
  void Add(std::string_view line);
  // Adds "name: value", or "name;" for an empty value (libcurl's spelling of an empty header;
  // "name:" would remove it).
  void AddField(std::string_view name, std::string_view value);
  // The list of the lines added since Clear(), or null when there are none. Valid until the next
  // Clear(), Add() or AddField(), or the end of this object.
  curl_slist* List();

 private:
  std::string text_;                 // the lines, each ended by a NUL
  std::vector<std::size_t> starts_;  // where each line begins in text_
  std::vector<curl_slist> nodes_;
};

}  // namespace quolink
