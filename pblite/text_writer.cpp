// Appends pblite's JSON text directly, without building a document first.
#include "pblite/text_writer.h"

#include <charconv>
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

void TextWriter::null() {
  separate();
  out_.append("null");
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
    out_.push_back('"');
    out_.append(value);
    out_.push_back('"');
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
