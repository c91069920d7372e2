// Writing protocol-buffer messages in pblite form: a JSON array indexed by field number.
#include "pblite/serialize.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "pblite/binary_option.h"
#include "pblite/kinds.h"
#include "pblite/text_writer.h"

namespace pblite {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using json = nlohmann::json;

// Builds the array of JSON values that SerializeToSlice returns. It receives the same calls as
// TextWriter, so both outputs come from one walk over the message and cannot drift apart.
class DocumentBuilder {
 public:
  void null() { add(json()); }
  void boolean(bool value) { add(json(value)); }
  void int64(std::int64_t value) { add(json(value)); }
  void uint64(std::uint64_t value) { add(json(value)); }
  void float64(double value) { add(json(value)); }
  void string(std::string_view value) { add(json(std::string(value))); }
  void base64(std::string_view bytes) { add(json(base::Base64Encode(bytes))); }
  void beginArray(int size) {
    json::array_t array;
    array.reserve(static_cast<std::size_t>(size));
    json* added = add(json(std::move(array)));
    open_.push_back(added);
  }
  void endArray() { open_.pop_back(); }

  json take() { return std::move(root_); }

 private:
  // The innermost open array is only appended to while it is the innermost, so pointers to the
  // open arrays stay valid.
  json* add(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    auto& array = open_.back()->get_ref<json::array_t&>();
    array.push_back(std::move(value));
    return &array.back();
  }

  json root_;
  std::vector<json*> open_;
};

// The declared field for each array position (nullptr for numbers the schema skips).
class Slots {
 public:
  explicit Slots(const Descriptor* descriptor) : size_(highestFieldNumber(descriptor)) {
    if (size_ > static_cast<int>(inline_.size())) spill_.resize(static_cast<std::size_t>(size_));
    data_ = spill_.empty() ? inline_.data() : spill_.data();
    std::fill(data_, data_ + size_, nullptr);
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      data_[field->number() - 1] = field;
    }
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  int size() const { return size_; }
  const FieldDescriptor* operator[](int slot) const { return data_[slot]; }

 private:
  int size_;
  std::array<const FieldDescriptor*, 64> inline_;
  std::vector<const FieldDescriptor*> spill_;
  const FieldDescriptor** data_;
};

bool isPresent(const Message& message, const FieldDescriptor* field) {
  const Reflection* refl = message.GetReflection();
  // HasField already follows proto3 presence: non-zero for plain scalars, set for optional scalars,
  // message fields and the chosen oneof member.
  return field->is_repeated() ? refl->FieldSize(message, field) > 0 : refl->HasField(message, field);
}

template <class Sink>
base::Status writeMessage(const Message& message, Sink& sink);

// One value of `field`: element `index` of a repeated field, or the single value when index < 0.
template <class Sink>
base::Status serializeOne(const Message& message, const FieldDescriptor* field, int index, Sink& sink) {
  const Reflection* refl = message.GetReflection();
  const bool single = index < 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      sink.float64(single ? refl->GetDouble(message, field) : refl->GetRepeatedDouble(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_FLOAT:
      sink.float64(single ? refl->GetFloat(message, field) : refl->GetRepeatedFloat(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_INT64:
      sink.int64(single ? refl->GetInt64(message, field) : refl->GetRepeatedInt64(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_UINT64:
      sink.uint64(single ? refl->GetUInt64(message, field) : refl->GetRepeatedUInt64(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_INT32:
      sink.int64(single ? refl->GetInt32(message, field) : refl->GetRepeatedInt32(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_UINT32:
      sink.uint64(single ? refl->GetUInt32(message, field) : refl->GetRepeatedUInt32(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_BOOL:
      sink.boolean(single ? refl->GetBool(message, field) : refl->GetRepeatedBool(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_ENUM:
      sink.int64(single ? refl->GetEnumValue(message, field) : refl->GetRepeatedEnumValue(message, field, index));
      return base::Ok();
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value = single ? refl->GetStringReference(message, field, &scratch)
                                        : refl->GetRepeatedStringReference(message, field, index, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES || isPbliteBinary(field)) {
        sink.base64(value);
      } else {
        sink.string(value);
      }
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = single ? refl->GetMessage(message, field) : refl->GetRepeatedMessage(message, field, index);
      if (!isPbliteBinary(field)) return writeMessage(sub, sink);
      std::string binary;
      if (!sub.SerializeToString(&binary)) {
        return base::Fail(
            base::Error::New(fmt::format("failed to encode {} as binary protobuf", sub.GetTypeName())));
      }
      sink.base64(binary);
      return base::Ok();
    }
  }
  return base::Fail(base::Error::New(unsupportedKindMessage(field)));
}

template <class Sink>
base::Status serializeOneOrList(const Message& message, const FieldDescriptor* field, Sink& sink) {
  if (!isSupportedKind(field)) return base::Fail(base::Error::New(unsupportedKindMessage(field)));
  if (!field->is_repeated()) return serializeOne(message, field, -1, sink);
  const int size = message.GetReflection()->FieldSize(message, field);
  sink.beginArray(size);
  for (int i = 0; i < size; ++i) {
    auto status = serializeOne(message, field, i, sink);
    if (!status) return status;
  }
  sink.endArray();
  return base::Ok();
}

template <class Sink>
base::Status writeMessage(const Message& message, Sink& sink) {
  const Slots slots(message.GetDescriptor());
  // Trailing nulls are kept: the array always has one slot per number up to the highest declared.
  sink.beginArray(slots.size());
  for (int i = 0; i < slots.size(); ++i) {
    const FieldDescriptor* field = slots[i];
    if (field == nullptr || !isPresent(message, field)) {
      sink.null();
      continue;
    }
    auto status = serializeOneOrList(message, field, sink);
    if (!status) return status;
  }
  sink.endArray();
  return base::Ok();
}

}  // namespace

base::Result<json> SerializeToSlice(const Message& message) {
  DocumentBuilder builder;
  auto status = writeMessage(message, builder);
  if (!status) return base::Fail(std::move(status.error()));
  return builder.take();
}

base::Result<std::string> Marshal(const Message& message) {
  TextWriter writer;
  auto status = writeMessage(message, writer);
  if (!status) return base::Fail(std::move(status.error()));
  return writer.take();
}

}  // namespace pblite
