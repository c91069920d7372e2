// Appends pblite's JSON text directly, without building a document first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pblite {

// Writing through a JSON document and then dumping it took twice as long as protobuf's own JSON
// printer on a conversation listing; pblite text is only arrays, numbers, booleans, nulls and
// strings, so it is appended here directly. Strings that need escaping or UTF-8 checks still go
// through the JSON library, so text written here matches a dumped document byte for byte.
class TextWriter {
 public:
  // `count` nulls in a row.
  void nulls(int count);
  void boolean(bool value);
  void int64(std::int64_t value);
  void uint64(std::uint64_t value);
  void float64(double value);
  void string(std::string_view value);
  // Base64 of the bytes, as a JSON string.
  void base64(std::string_view bytes);
  void beginArray(int size);
  void endArray();

  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
};

}  // namespace pblite
