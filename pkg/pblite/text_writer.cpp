// Appends pblite's JSON text directly, without building a document first.
#include "pblite/text_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace pblite {
namespace {

// Printable ASCII other than the quote and the backslash needs neither escaping nor UTF-8 checks.
bool isPlain(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void TextWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void TextWriter::nulls(int count) {
  // pblite arrays are mostly nulls; a run of them is copied from this text in one piece.
  static constexpr std::string_view kRun =
      ",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";
  constexpr int kPerRun = static_cast<int>(kRun.size() / 5);
  std::string_view first = kRun.substr(needComma_ ? 0 : 1);
  needComma_ = true;
  while (count > 0) {
    const int n = std::min(count, kPerRun);
    out_.append(first.substr(0, first.size() - static_cast<std::size_t>(kPerRun - n) * 5));
    first = kRun;
    count -= n;
  }
}

void TextWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void TextWriter::int64(std::int64_t value) {
  separate();
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
}

void TextWriter::uint64(std::uint64_t value) {
  separate();
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
}

void TextWriter::float64(double value) {
  separate();
  // The library's number format (shortest round trip, NaN and infinities as null) keeps this text
  // identical to a dumped document.
  out_.append(nlohmann::json(value).dump());
}

void TextWriter::string(std::string_view value) {
  separate();
  if (isPlain(value)) {
    const std::size_t at = out_.size();
    out_.resize(at + value.size() + 2);
    char* p = out_.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, value.data(), value.size());
    p[value.size() + 1] = '"';
    return;
  }
  out_.append(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void TextWriter::base64(std::string_view bytes) {
  separate();
  out_.push_back('"');
  out_.append(base::Base64Encode(bytes));
  out_.push_back('"');
}

void TextWriter::beginArray(int /*size*/) {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void TextWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

}  // namespace pblite
