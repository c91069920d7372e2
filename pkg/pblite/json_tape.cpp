// Parsing JSON text into a JsonTape: the fast scanner first, the JSON library for everything it declines.
#include "pblite/json_tape.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json_decode.h"

namespace pblite {
namespace {

using json = nlohmann::json;

// Receives the library's SAX events and lays them out exactly as the fast scanner does.
class TapeBuilder {
 public:
  explicit TapeBuilder(JsonTape& tape) : tape_(tape) {}

  bool null() {
    add(JsonValue::Type::kNull);
    return true;
  }
  bool boolean(bool value) {
    add(JsonValue::Type::kBoolean).boolean = value;
    return true;
  }
  bool number_integer(json::number_integer_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return number(static_cast<double>(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return number(value); }
  bool string(json::string_t& value) {
    add(JsonValue::Type::kString).text = tape_.owned.emplace_front(std::move(value));
    return true;
  }
  bool key(json::string_t& value) { return string(value); }
  // Only binary formats produce these; JSON text never does.
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*elements*/) { return open(JsonValue::Type::kObject); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) { return open(JsonValue::Type::kArray); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error_ = base::JSONParseErrorText(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  JsonValue& add(JsonValue::Type type) {
    JsonValue& v = tape_.values.emplace_back();
    v.type = type;
    v.next = static_cast<std::uint32_t>(tape_.values.size());
    return v;
  }
  bool number(double value) {
    add(JsonValue::Type::kNumber).number = value;
    return true;
  }
  bool open(JsonValue::Type type) {
    open_.push_back(static_cast<std::uint32_t>(tape_.values.size()));
    add(type);
    return true;
  }
  bool close() {
    tape_.values[open_.back()].next = static_cast<std::uint32_t>(tape_.values.size());
    open_.pop_back();
    return true;
  }

  JsonTape& tape_;
  std::vector<std::uint32_t> open_;
  std::string error_;
};

}  // namespace

const char* typeName(JsonValue::Type type) {
  switch (type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBoolean: return "boolean";
    case JsonValue::Type::kNumber: return "number";
    case JsonValue::Type::kString: return "string";
    case JsonValue::Type::kArray: return "array";
    case JsonValue::Type::kObject: return "object";
  }
  return "unknown";
}

base::Status scanWithLibrary(std::string_view text, JsonTape& tape) {
  TapeBuilder builder(tape);
  std::string error;
  try {
    if (json::sax_parse(text, &builder)) return base::Ok();
    error = builder.error();
  } catch (const json::exception& e) {
    error = base::JSONParseErrorText(e);
  }
  if (error.empty()) error = "unexpected value in JSON text";
  return base::Fail(base::Error::Wrap("failed to parse JSON", base::Error::New(error)));
}

base::Status ParseJson(std::string_view text, JsonTape& tape) {
  tape.clear();
  if (scanFast(text, tape)) return base::Ok();
  tape.clear();
  return scanWithLibrary(text, tape);
}

}  // namespace pblite
