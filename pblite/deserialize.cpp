// Reading pblite JSON text into a protocol-buffer message.
#include "pblite/deserialize.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "base/base64.h"
#include "pblite/binary_option.h"
#include "pblite/kinds.h"

namespace pblite {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json = nlohmann::json;

// The wire schema nests a handful of levels; the limit only stops a self-referencing message type
// from recursing as deep as a hostile input asks.
constexpr int kMaxDepth = 100;

base::Error mismatch(std::string_view expected, int index, const FieldDescriptor* field, const json& value) {
  return base::Error::New(fmt::format("expected {} at index {} for field {}, got {}", expected, index,
                                      field->full_name(), value.type_name()));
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
base::Result<T> parseDecimal(const std::string& text) {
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
base::Result<T> readInteger(std::string_view kind, const json& value, int index, const FieldDescriptor* field) {
  if (value.is_string()) {
    auto parsed = parseDecimal<T>(value.get_ref<const std::string&>());
    if (!parsed) {
      return base::Fail(base::Error::Wrap(
          fmt::format("failed to parse {} at index {} for field {}", kind, index, field->full_name()),
          std::move(parsed.error())));
    }
    return *parsed;
  }
  if (value.is_number()) return truncateNumber<T>(value.get<double>());
  return base::Fail(mismatch("float64", index, field, value));
}

base::Result<std::string> readBase64(const json& value, int index, const FieldDescriptor* field) {
  if (!value.is_string()) return base::Fail(mismatch("string", index, field, value));
  auto bytes = base::Base64Decode(value.get_ref<const std::string&>());
  if (!bytes) {
    return base::Fail(base::Error::Wrap(
        fmt::format("failed to decode base64 at index {} for field {}", index, field->full_name()),
        std::move(bytes.error())));
  }
  return std::string(bytes->begin(), bytes->end());
}

base::Status deserializeFromSlice(const json& array, Message& message, int depth);

// Stores one converted scalar either as the field's value or as a new list element.
struct Target {
  Message& message;
  const Reflection* refl;
  const FieldDescriptor* field;
  bool inList;

  void setInt64(std::int64_t v) const { inList ? refl->AddInt64(&message, field, v) : refl->SetInt64(&message, field, v); }
  void setUInt64(std::uint64_t v) const { inList ? refl->AddUInt64(&message, field, v) : refl->SetUInt64(&message, field, v); }
  void setInt32(std::int32_t v) const { inList ? refl->AddInt32(&message, field, v) : refl->SetInt32(&message, field, v); }
  void setUInt32(std::uint32_t v) const { inList ? refl->AddUInt32(&message, field, v) : refl->SetUInt32(&message, field, v); }
  void setDouble(double v) const { inList ? refl->AddDouble(&message, field, v) : refl->SetDouble(&message, field, v); }
  void setFloat(float v) const { inList ? refl->AddFloat(&message, field, v) : refl->SetFloat(&message, field, v); }
  void setBool(bool v) const { inList ? refl->AddBool(&message, field, v) : refl->SetBool(&message, field, v); }
  void setEnum(int v) const { inList ? refl->AddEnumValue(&message, field, v) : refl->SetEnumValue(&message, field, v); }
  void setString(std::string v) const {
    inList ? refl->AddString(&message, field, std::move(v)) : refl->SetString(&message, field, std::move(v));
  }
  Message* newMessage() const { return inList ? refl->AddMessage(&message, field) : refl->MutableMessage(&message, field); }
};

float toFloat(double value) {
  // Converting a double beyond float's range is undefined behaviour in C++; such values become
  // infinities, as rounding would make them.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

base::Status deserializeScalarOrMessage(const Target& to, const json& value, int index, int depth) {
  const FieldDescriptor* field = to.field;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (!value.is_number()) return base::Fail(mismatch("float64", index, field, value));
      to.setDouble(value.get<double>());
      return base::Ok();
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (!value.is_number()) return base::Fail(mismatch("float64", index, field, value));
      to.setFloat(toFloat(value.get<double>()));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_ENUM:
      if (!value.is_number()) return base::Fail(mismatch("float64", index, field, value));
      to.setEnum(truncateNumber<std::int32_t>(value.get<double>()));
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
      if (value.is_boolean()) {
        to.setBool(value.get<bool>());
      } else if (value.is_number()) {
        to.setBool(value.get<double>() != 0);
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
      if (!value.is_string()) return base::Fail(mismatch("string", index, field, value));
      to.setString(value.get<std::string>());
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (isPbliteBinary(field)) {
        auto bytes = readBase64(value, index, field);
        if (!bytes) return base::Fail(std::move(bytes.error()));
        if (!to.newMessage()->ParseFromString(*bytes)) {
          return base::Fail(base::Error::Wrap(
              fmt::format("failed to unmarshal binary protobuf at index {} for field {}", index,
                          field->full_name()),
              base::Error::New("invalid binary protobuf data")));
        }
        return base::Ok();
      }
      if (!value.is_array()) {
        return base::Fail(base::Error::New(fmt::format("expected untyped array at index {} for field {}, got {}",
                                                       index, field->full_name(), value.type_name())));
      }
      if (depth >= kMaxDepth) {
        return base::Fail(base::Error::New(
            fmt::format("message nested deeper than {} levels at field {}", kMaxDepth, field->full_name())));
      }
      // Errors from inside the sub-message already name their own field; no context is added.
      return deserializeFromSlice(value, *to.newMessage(), depth + 1);
    }
  }
  return base::Fail(base::Error::New(unsupportedKindMessage(field)));
}

base::Status deserializeOne(Message& message, const FieldDescriptor* field, const json& value, int index,
                            int depth) {
  if (!isSupportedKind(field)) return base::Fail(base::Error::New(unsupportedKindMessage(field)));
  const Reflection* refl = message.GetReflection();
  if (!field->is_repeated()) return deserializeScalarOrMessage({message, refl, field, false}, value, index, depth);
  if (!value.is_array()) {
    return base::Fail(base::Error::New(fmt::format("expected untyped array at index {} for repeated field {}, got {}",
                                                   index, field->full_name(), value.type_name())));
  }
  refl->ClearField(&message, field);
  const Target list{message, refl, field, true};
  int position = 0;
  for (const json& element : value) {
    // A null element is not skipped: it fails as a mismatch of the element's kind.
    auto status = deserializeScalarOrMessage(list, element, position, depth);
    if (!status) return status;
    ++position;
  }
  return base::Ok();
}

base::Status deserializeFromSlice(const json& array, Message& message, int depth) {
  const auto& elements = array.get_ref<const json::array_t&>();
  std::size_t positional = elements.size();
  const json* tail = nullptr;
  if (!elements.empty() && elements.back().is_object()) {
    tail = &elements.back();
    --positional;
  }
  const auto* descriptor = message.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const int slot = field->number() - 1;
    const json* value = nullptr;
    if (tail != nullptr) {
      auto it = tail->find(std::to_string(field->number()));
      if (it != tail->end() && !it->is_null()) value = &*it;
    }
    if (value == nullptr && static_cast<std::size_t>(slot) < positional) value = &elements[static_cast<std::size_t>(slot)];
    if (value == nullptr || value->is_null()) continue;
    auto status = deserializeOne(message, field, *value, slot, depth);
    if (!status) return status;
  }
  return base::Ok();
}

}  // namespace

base::Status Unmarshal(std::string_view data, Message& message) {
  json parsed;
  try {
    parsed = json::parse(data);
  } catch (const json::exception& e) {
    return base::Fail(base::Error::Wrap("failed to parse JSON", base::Error::New(e.what())));
  }
  if (!parsed.is_array()) {
    return base::Fail(base::Error::New(fmt::format("expected array in JSON, got {}", parsed.type_name())));
  }
  message.Clear();
  return deserializeFromSlice(parsed, message, 0);
}

}  // namespace pblite
