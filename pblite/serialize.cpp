// Writing protocol-buffer messages in pblite form: a JSON array indexed by field number.
#include "pblite/serialize.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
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

base::Result<json> serializeMessage(const Message& message);

// One value of `field`: element `index` of a repeated field, or the single value when index < 0.
base::Result<json> serializeOne(const Message& message, const FieldDescriptor* field, int index) {
  const Reflection* refl = message.GetReflection();
  const bool single = index < 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return json(single ? refl->GetDouble(message, field) : refl->GetRepeatedDouble(message, field, index));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return json(static_cast<double>(single ? refl->GetFloat(message, field)
                                             : refl->GetRepeatedFloat(message, field, index)));
    case FieldDescriptor::CPPTYPE_INT64:
      return json(single ? refl->GetInt64(message, field) : refl->GetRepeatedInt64(message, field, index));
    case FieldDescriptor::CPPTYPE_UINT64:
      return json(single ? refl->GetUInt64(message, field) : refl->GetRepeatedUInt64(message, field, index));
    case FieldDescriptor::CPPTYPE_INT32:
      return json(single ? refl->GetInt32(message, field) : refl->GetRepeatedInt32(message, field, index));
    case FieldDescriptor::CPPTYPE_UINT32:
      return json(single ? refl->GetUInt32(message, field) : refl->GetRepeatedUInt32(message, field, index));
    case FieldDescriptor::CPPTYPE_BOOL:
      return json(single ? refl->GetBool(message, field) : refl->GetRepeatedBool(message, field, index));
    case FieldDescriptor::CPPTYPE_ENUM:
      return json(single ? refl->GetEnumValue(message, field)
                         : refl->GetRepeatedEnumValue(message, field, index));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value = single ? refl->GetStringReference(message, field, &scratch)
                                        : refl->GetRepeatedStringReference(message, field, index, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES || isPbliteBinary(field)) {
        return json(base::Base64Encode(value));
      }
      return json(value);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = single ? refl->GetMessage(message, field)
                                  : refl->GetRepeatedMessage(message, field, index);
      if (isPbliteBinary(field)) {
        std::string binary;
        if (!sub.SerializeToString(&binary)) {
          return base::Fail(base::Error::New(
              fmt::format("failed to encode {} as binary protobuf", sub.GetTypeName())));
        }
        return json(base::Base64Encode(binary));
      }
      return serializeMessage(sub);
    }
  }
  return base::Fail(base::Error::New(unsupportedKindMessage(field)));
}

base::Result<json> serializeOneOrList(const Message& message, const FieldDescriptor* field) {
  if (!isSupportedKind(field)) return base::Fail(base::Error::New(unsupportedKindMessage(field)));
  if (!field->is_repeated()) return serializeOne(message, field, -1);
  const int size = message.GetReflection()->FieldSize(message, field);
  json::array_t list;
  list.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    auto value = serializeOne(message, field, i);
    if (!value) return base::Fail(std::move(value.error()));
    list.push_back(std::move(*value));
  }
  return json(std::move(list));
}

bool isPresent(const Message& message, const FieldDescriptor* field) {
  const Reflection* refl = message.GetReflection();
  // HasField already follows proto3 presence: non-zero for plain scalars, set for optional scalars,
  // message fields and the chosen oneof member.
  return field->is_repeated() ? refl->FieldSize(message, field) > 0 : refl->HasField(message, field);
}

base::Result<json> serializeMessage(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  // Trailing nulls are kept: the array always has one slot per number up to the highest declared.
  json::array_t slots(static_cast<std::size_t>(highestFieldNumber(descriptor)));
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (!isPresent(message, field)) continue;
    auto value = serializeOneOrList(message, field);
    if (!value) return value;
    slots[static_cast<std::size_t>(field->number() - 1)] = std::move(*value);
  }
  return json(std::move(slots));
}

}  // namespace

base::Result<json> SerializeToSlice(const Message& message) { return serializeMessage(message); }

base::Result<std::string> Marshal(const Message& message) {
  auto slice = SerializeToSlice(message);
  if (!slice) return base::Fail(std::move(slice.error()));
  // Invalid UTF-8 in a plain string field is replaced rather than thrown about: the writer must not
  // throw, and the service would reject such text anyway.
  return slice->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pblite
