// Header lines for libcurl without an allocation per line.
#include "quolink/http/curl_header_list.h"

#include "base/secret_bytes.h"

namespace quolink {

void CurlHeaderList::Clear() {
  text_.clear();
  starts_.clear();
  nodes_.clear();
}

void CurlHeaderList::Wipe() {
  base::Cleanse(text_);
  Clear();
}

void CurlHeaderList::Add(std::string_view line) {
  starts_.push_back(text_.size());
  text_.append(line);
  text_.push_back('\0');
}

void CurlHeaderList::AddField(std::string_view name, std::string_view value) {
  starts_.push_back(text_.size());
  text_.append(name);
  if (value.empty()) {
    text_.push_back(';');
  } else {
    text_.append(": ");
    text_.append(value);
  }
  text_.push_back('\0');
}

curl_slist* CurlHeaderList::List() {
  // The nodes point into text_, so they are made only once it no longer grows.
  nodes_.resize(starts_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].data = text_.data() + starts_[i];
    nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
  }
  return nodes_.empty() ? nullptr : nodes_.data();
}

}  // namespace quolink
