// Reading pblite JSON text into a protocol-buffer message.
#include "pblite/deserialize.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "pblite/binary_option.h"
#include "pblite/json_tape.h"
#include "pblite/kinds.h"

namespace pblite {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The parsed text, and a stack of element indexes shared by all levels of the walk so that indexing
// an array's elements by position costs no allocation per array.
struct Reader {
  const JsonTape& tape;
  std::vector<std::uint32_t>& elements;

  const JsonValue& at(std::uint32_t index) const { return tape.values[index]; }
};

// The wire schema nests a handful of levels; the limit only stops a self-referencing message type
// from recursing as deep as a hostile input asks.
constexpr int kMaxDepth = 100;

base::Error mismatch(std::string_view expected, int index, const FieldDescriptor* field, const JsonValue& value) {
  return base::Error::New(fmt::format("expected {} at index {} for field {}, got {}", expected, index,
                                      std::string(field->full_name()), typeName(value.type)));
}

// Numbers arrive as doubles (so integers beyond 2^53 lose precision, as the peer's do). They are
// truncated toward zero and held to the kind's range, so an out-of-range number can never become an
// arbitrary value.
template <class T>
T truncateNumber(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  if (whole <= static_cast<double>(lo)) return lo;
  if (whole >= static_cast<double>(hi)) return hi;
  return static_cast<T>(whole);
}

// Base-10 text of the kind's width; a sign is allowed for signed kinds only ("+" or "-").
template <class T>
base::Result<T> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if constexpr (std::is_signed_v<T>) {
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  }
  T value{};
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Error::New(fmt::format("parsing \"{}\": value out of range", text)));
  }
  if (ec != std::errc() || ptr != end || digits.empty()) {
    return base::Fail(base::Error::New(fmt::format("parsing \"{}\": invalid syntax", text)));
  }
  return value;
}

template <class T>
base::Result<T> readInteger(std::string_view kind, const JsonValue& value, int index, const FieldDescriptor* field) {
  if (value.type == JsonValue::Type::kString) {
    auto parsed = parseDecimal<T>(value.text);
    if (!parsed) {
      return base::Fail(base::Error::Wrap(
          fmt::format("failed to parse {} at index {} for field {}", kind, index, std::string(field->full_name())),
          std::move(parsed.error())));
    }
    return *parsed;
  }
  if (value.type == JsonValue::Type::kNumber) return truncateNumber<T>(value.number);
  return base::Fail(mismatch("float64", index, field, value));
}

base::Result<std::string> readBase64(const JsonValue& value, int index, const FieldDescriptor* field) {
  if (value.type != JsonValue::Type::kString) return base::Fail(mismatch("string", index, field, value));
  std::string bytes;
  if (auto st = base::Base64DecodeTo(value.text, bytes); !st) {
    return base::Fail(base::Error::Wrap(
        fmt::format("failed to decode base64 at index {} for field {}", index, std::string(field->full_name())),
        std::move(st.error())));
  }
  return bytes;
}

base::Status deserializeFromSlice(Reader& reader, std::uint32_t array, Message& message, int depth);

// Stores one converted scalar either as the field's value or as a new list element.
struct Target {
  Message& message;
  const Reflection* refl;
  const FieldDescriptor* field;
  bool inList;

  void setInt64(std::int64_t v) const {
    inList ? refl->AddInt64(&message, field, v) : refl->SetInt64(&message, field, v);
  }
  void setUInt64(std::uint64_t v) const {
    inList ? refl->AddUInt64(&message, field, v) : refl->SetUInt64(&message, field, v);
  }
  void setInt32(std::int32_t v) const {
    inList ? refl->AddInt32(&message, field, v) : refl->SetInt32(&message, field, v);
  }
  void setUInt32(std::uint32_t v) const {
    inList ? refl->AddUInt32(&message, field, v) : refl->SetUInt32(&message, field, v);
  }
  void setDouble(double v) const { inList ? refl->AddDouble(&message, field, v) : refl->SetDouble(&message, field, v); }
  void setFloat(float v) const { inList ? refl->AddFloat(&message, field, v) : refl->SetFloat(&message, field, v); }
  void setBool(bool v) const { inList ? refl->AddBool(&message, field, v) : refl->SetBool(&message, field, v); }
  void setEnum(int v) const {
    inList ? refl->AddEnumValue(&message, field, v) : refl->SetEnumValue(&message, field, v);
  }
  void setString(std::string v) const {
    inList ? refl->AddString(&message, field, std::move(v)) : refl->SetString(&message, field, std::move(v));
  }
  Message* newMessage() const {
    return inList ? refl->AddMessage(&message, field) : refl->MutableMessage(&message, field);
  }
};

float toFloat(double value) {
  // Converting a double beyond float's range is undefined behaviour in C++; such values become
  // infinities, as rounding would make them.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

base::Status deserializeScalarOrMessage(Reader& reader, const Target& to, std::uint32_t at, int index, int depth) {
  const JsonValue& value = reader.at(at);
  const bool isNumber = value.type == JsonValue::Type::kNumber;
  const FieldDescriptor* field = to.field;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (!isNumber) return base::Fail(mismatch("float64", index, field, value));
      to.setDouble(value.number);
      return base::Ok();
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (!isNumber) return base::Fail(mismatch("float64", index, field, value));
      to.setFloat(toFloat(value.number));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_ENUM:
      if (!isNumber) return base::Fail(mismatch("float64", index, field, value));
      to.setEnum(truncateNumber<std::int32_t>(value.number));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = readInteger<std::int64_t>("int64", value, index, field);
      if (!v) return base::Fail(std::move(v.error()));
      to.setInt64(*v);
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = readInteger<std::uint64_t>("uint64", value, index, field);
      if (!v) return base::Fail(std::move(v.error()));
      to.setUInt64(*v);
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = readInteger<std::int32_t>("int32", value, index, field);
      if (!v) return base::Fail(std::move(v.error()));
      to.setInt32(*v);
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = readInteger<std::uint32_t>("uint32", value, index, field);
      if (!v) return base::Fail(std::move(v.error()));
      to.setUInt32(*v);
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (value.type == JsonValue::Type::kBoolean) {
        to.setBool(value.boolean);
      } else if (isNumber) {
        to.setBool(value.number != 0);
      } else {
        return base::Fail(mismatch("bool or float", index, field, value));
      }
      return base::Ok();
    case FieldDescriptor::CPPTYPE_STRING: {
      if (field->type() == FieldDescriptor::TYPE_BYTES || isPbliteBinary(field)) {
        auto bytes = readBase64(value, index, field);
        if (!bytes) return base::Fail(std::move(bytes.error()));
        to.setString(std::move(*bytes));
        return base::Ok();
      }
      if (value.type != JsonValue::Type::kString) return base::Fail(mismatch("string", index, field, value));
      to.setString(std::string(value.text));
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (isPbliteBinary(field)) {
        auto bytes = readBase64(value, index, field);
        if (!bytes) return base::Fail(std::move(bytes.error()));
        if (!to.newMessage()->ParseFromString(*bytes)) {
          return base::Fail(
              base::Error::Wrap(fmt::format("failed to unmarshal binary protobuf at index {} for field {}", index,
                                            std::string(field->full_name())),
                                base::Error::New("invalid binary protobuf data")));
        }
        return base::Ok();
      }
      if (value.type != JsonValue::Type::kArray) {
        return base::Fail(base::Error::New(fmt::format("expected untyped array at index {} for field {}, got {}", index,
                                                       std::string(field->full_name()), typeName(value.type))));
      }
      if (depth >= kMaxDepth) {
        return base::Fail(base::Error::New(fmt::format("message nested deeper than {} levels at field {}", kMaxDepth,
                                                       std::string(field->full_name()))));
      }
      // Errors from inside the sub-message already name their own field; no context is added.
      return deserializeFromSlice(reader, at, *to.newMessage(), depth + 1);
    }
  }
  return base::Fail(base::Error::New(unsupportedKindMessage(field)));
}

base::Status deserializeOne(Reader& reader, Message& message, const FieldDescriptor* field, std::uint32_t at, int index,
                            int depth) {
  if (!isSupportedKind(field)) return base::Fail(base::Error::New(unsupportedKindMessage(field)));
  const Reflection* refl = message.GetReflection();
  if (!field->is_repeated()) return deserializeScalarOrMessage(reader, {message, refl, field, false}, at, index, depth);
  const JsonValue& value = reader.at(at);
  if (value.type != JsonValue::Type::kArray) {
    return base::Fail(base::Error::New(fmt::format("expected untyped array at index {} for repeated field {}, got {}",
                                                   index, std::string(field->full_name()), typeName(value.type))));
  }
  refl->ClearField(&message, field);
  const Target list{message, refl, field, true};
  int position = 0;
  for (std::uint32_t element = at + 1; element < value.next; element = reader.at(element).next) {
    // A null element is not skipped: it fails as a mismatch of the element's kind.
    auto status = deserializeScalarOrMessage(reader, list, element, position, depth);
    if (!status) return status;
    ++position;
  }
  return base::Ok();
}

// The value under the decimal key `number` in a sparse tail object. With a key given twice the last
// one counts, as it always has.
std::optional<std::uint32_t> tailMember(const Reader& reader, std::uint32_t object, int number) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  const std::string_view key(digits, static_cast<std::size_t>(end - digits));
  std::optional<std::uint32_t> found;
  for (std::uint32_t member = object + 1; member < reader.at(object).next;) {
    const std::uint32_t value = member + 1;
    if (reader.at(member).text == key) found = value;
    member = reader.at(value).next;
  }
  return found;
}

base::Status deserializeFromSlice(Reader& reader, std::uint32_t array, Message& message, int depth) {
  // This level's elements sit at [base, base + count) of the shared stack until it returns; deeper
  // levels push above them and pop again, so positions (not references) stay valid across the walk.
  const std::size_t base = reader.elements.size();
  for (std::uint32_t element = array + 1; element < reader.at(array).next; element = reader.at(element).next) {
    reader.elements.push_back(element);
  }
  std::size_t positional = reader.elements.size() - base;
  std::optional<std::uint32_t> tail;
  if (positional > 0 && reader.at(reader.elements.back()).type == JsonValue::Type::kObject) {
    tail = reader.elements.back();
    --positional;
  }
  const auto* descriptor = message.GetDescriptor();
  base::Status status = base::Ok();
  for (int i = 0; i < descriptor->field_count() && status; ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const int slot = field->number() - 1;
    std::optional<std::uint32_t> value;
    if (tail) {
      value = tailMember(reader, *tail, field->number());
      if (value && reader.at(*value).type == JsonValue::Type::kNull) value.reset();
    }
    if (!value && static_cast<std::size_t>(slot) < positional) {
      value = reader.elements[base + static_cast<std::size_t>(slot)];
    }
    if (!value || reader.at(*value).type == JsonValue::Type::kNull) continue;
    status = deserializeOne(reader, message, field, *value, slot, depth);
  }
  reader.elements.resize(base);
  return status;
}

// Memory each thread keeps for the next read. A large response's tape is hundreds of kilobytes; freshly
// allocating it on every read cost more in page faults than the parse itself. What grows beyond the
// cap is released after the read, so one huge response does not pin its memory.
constexpr std::size_t kKeptTapeValues = std::size_t{1} << 16;

struct Scratch {
  JsonTape tape;
  std::vector<std::uint32_t> elements;
};

}  // namespace

base::Status Unmarshal(std::string_view data, Message& message) {
  // Per thread, so concurrent reads share nothing; nothing below calls back into Unmarshal.
  thread_local Scratch use;
  base::Status status = base::Ok();
  if (auto parsed = ParseJson(data, use.tape); !parsed) {
    status = std::move(parsed);
  } else if (const JsonValue& top = use.tape.values.front(); top.type != JsonValue::Type::kArray) {
    status = base::Fail(base::Error::New(fmt::format("expected array in JSON, got {}", typeName(top.type))));
  } else {
    message.Clear();
    Reader reader{use.tape, use.elements};
    status = deserializeFromSlice(reader, 0, message, 0);
  }
  use.tape.clear();
  use.elements.clear();
  if (use.tape.values.capacity() > kKeptTapeValues) use.tape.values = std::vector<JsonValue>();
  if (use.tape.open.capacity() > kKeptTapeValues) use.tape.open = std::vector<std::uint32_t>();
  return status;
}

}  // namespace pblite
