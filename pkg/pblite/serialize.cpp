// Writing protocol-buffer messages in pblite form: a JSON array indexed by field number.
#include "pblite/serialize.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <unordered_map>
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
  void nulls(int count) {
    for (int i = 0; i < count; ++i) add(json());
  }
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

// How each field of a message type is written, decided once per type. Asking a field descriptor for
// its type, or a message for its descriptor or reflection, passes a once-only initialisation check
// every time; on a large listing those checks took a quarter of the writing time. So the walk below
// reads kinds, nested types and (for generated classes) the reflection from this plan.
enum class Kind : std::uint8_t {
  kDouble,
  kFloat,
  kInt64,
  kUInt64,
  kInt32,
  kUInt32,
  kBool,
  kEnum,
  kString,         // a JSON string of the value
  kBase64,         // bytes, or a string marked binary: base64 of its bytes
  kMessage,        // a nested pblite array
  kBinaryMessage,  // a message marked binary: base64 of its binary encoding
  kUnsupported,
};

struct Plan;

struct Slot {
  const FieldDescriptor* field = nullptr;  // nullptr for numbers the schema skips
  Kind kind = Kind::kUnsupported;
  bool repeated = false;
  // A singular scalar without presence tracking: it is present exactly when its value is not the
  // default, so reading the value answers both questions at once.
  bool implicit = false;
  const Descriptor* nested = nullptr;  // the type of a kMessage field
  Plan* nestedPlan = nullptr;          // its plan, once looked up (kept plans only)
};

struct Plan {
  std::vector<Slot> slots;  // one per array position: field number N sits at N - 1
  bool kept = false;        // held in the per-thread table, so it may remember things
  // The reflection of the first message written with this plan, and that message's class: any
  // message of the same class has the same reflection.
  const std::type_info* cls = nullptr;
  const Reflection* refl = nullptr;
};

Kind kindOf(const FieldDescriptor* field) {
  if (!isSupportedKind(field)) return Kind::kUnsupported;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return Kind::kDouble;
    case FieldDescriptor::CPPTYPE_FLOAT: return Kind::kFloat;
    case FieldDescriptor::CPPTYPE_INT64: return Kind::kInt64;
    case FieldDescriptor::CPPTYPE_UINT64: return Kind::kUInt64;
    case FieldDescriptor::CPPTYPE_INT32: return Kind::kInt32;
    case FieldDescriptor::CPPTYPE_UINT32: return Kind::kUInt32;
    case FieldDescriptor::CPPTYPE_BOOL: return Kind::kBool;
    case FieldDescriptor::CPPTYPE_ENUM: return Kind::kEnum;
    case FieldDescriptor::CPPTYPE_STRING:
      return field->type() == FieldDescriptor::TYPE_BYTES || isPbliteBinary(field) ? Kind::kBase64 : Kind::kString;
    case FieldDescriptor::CPPTYPE_MESSAGE: return isPbliteBinary(field) ? Kind::kBinaryMessage : Kind::kMessage;
  }
  return Kind::kUnsupported;
}

Plan makePlan(const Descriptor* descriptor) {
  Plan plan;
  plan.slots.resize(static_cast<std::size_t>(highestFieldNumber(descriptor)));
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const Kind kind = kindOf(field);
    Slot& slot = plan.slots[static_cast<std::size_t>(field->number() - 1)];
    slot.field = field;
    slot.kind = kind;
    slot.repeated = field->is_repeated();
    // Floating-point kinds keep asking HasField, whose view of -0.0 is its own business.
    slot.implicit = !slot.repeated && !field->has_presence() && kind != Kind::kUnsupported && kind != Kind::kDouble &&
                    kind != Kind::kFloat && kind != Kind::kMessage && kind != Kind::kBinaryMessage;
    slot.nested = kind == Kind::kMessage ? field->message_type() : nullptr;
  }
  return plan;
}

// Plans are kept per thread, so no lock is taken while writing. Only types compiled into the program
// are kept: their descriptors live as long as the program, while a descriptor from a pool built at
// run time could be freed and its address reused by another type. Nothing is ever removed, so a kept
// plan stays where it is (the table's nodes do not move).
Plan& planFor(const Descriptor* descriptor, Plan& scratch) {
  if (descriptor->file()->pool() != google::protobuf::DescriptorPool::generated_pool()) {
    scratch = makePlan(descriptor);
    return scratch;
  }
  thread_local std::unordered_map<const Descriptor*, Plan> plans;
  auto it = plans.find(descriptor);
  if (it == plans.end()) {
    it = plans.emplace(descriptor, makePlan(descriptor)).first;
    it->second.kept = true;
  }
  return it->second;
}

const Reflection* reflectionOf(const Message& message, Plan& plan) {
  if (plan.kept && plan.cls != nullptr && *plan.cls == typeid(message)) return plan.refl;
  const Reflection* refl = message.GetReflection();
  if (plan.kept && plan.cls == nullptr) {
    plan.cls = &typeid(message);
    plan.refl = refl;
  }
  return refl;
}

template <class Sink>
base::Status writeMessage(const Message& message, Plan& plan, Sink& sink, std::size_t depth);

// One value of `slot`: element `index` of a repeated field, or the single value when index < 0.
template <class Sink>
base::Status serializeOne(const Message& message, const Reflection* refl, Slot& slot, int index, Sink& sink,
                          std::size_t depth) {
  const FieldDescriptor* field = slot.field;
  const bool single = index < 0;
  switch (slot.kind) {
    case Kind::kDouble:
      sink.float64(single ? refl->GetDouble(message, field) : refl->GetRepeatedDouble(message, field, index));
      return base::Ok();
    case Kind::kFloat:
      sink.float64(single ? refl->GetFloat(message, field) : refl->GetRepeatedFloat(message, field, index));
      return base::Ok();
    case Kind::kInt64:
      sink.int64(single ? refl->GetInt64(message, field) : refl->GetRepeatedInt64(message, field, index));
      return base::Ok();
    case Kind::kUInt64:
      sink.uint64(single ? refl->GetUInt64(message, field) : refl->GetRepeatedUInt64(message, field, index));
      return base::Ok();
    case Kind::kInt32:
      sink.int64(single ? refl->GetInt32(message, field) : refl->GetRepeatedInt32(message, field, index));
      return base::Ok();
    case Kind::kUInt32:
      sink.uint64(single ? refl->GetUInt32(message, field) : refl->GetRepeatedUInt32(message, field, index));
      return base::Ok();
    case Kind::kBool:
      sink.boolean(single ? refl->GetBool(message, field) : refl->GetRepeatedBool(message, field, index));
      return base::Ok();
    case Kind::kEnum:
      sink.int64(single ? refl->GetEnumValue(message, field) : refl->GetRepeatedEnumValue(message, field, index));
      return base::Ok();
    case Kind::kString:
    case Kind::kBase64: {
      std::string scratch;
      const std::string& value = single ? refl->GetStringReference(message, field, &scratch)
                                        : refl->GetRepeatedStringReference(message, field, index, &scratch);
      if (slot.kind == Kind::kBase64) {
        sink.base64(value);
      } else {
        sink.string(value);
      }
      return base::Ok();
    }
    case Kind::kMessage: {
      const Message& sub = single ? refl->GetMessage(message, field) : refl->GetRepeatedMessage(message, field, index);
      if (slot.nestedPlan != nullptr) return writeMessage(sub, *slot.nestedPlan, sink, depth + 1);
      Plan scratch;
      Plan& plan = planFor(slot.nested, scratch);
      if (plan.kept) slot.nestedPlan = &plan;
      return writeMessage(sub, plan, sink, depth + 1);
    }
    case Kind::kBinaryMessage: {
      const Message& sub = single ? refl->GetMessage(message, field) : refl->GetRepeatedMessage(message, field, index);
      std::string binary;
      if (!sub.SerializeToString(&binary)) {
        return base::Fail(
            base::Error::New(fmt::format("failed to encode {} as binary protobuf", std::string(sub.GetTypeName()))));
      }
      sink.base64(binary);
      return base::Ok();
    }
    case Kind::kUnsupported: break;
  }
  return base::Fail(base::Error::New(unsupportedKindMessage(field)));
}

// Writes the value of an implicit-presence slot and returns true, or returns false (writing nothing)
// when the value is the default, that is when the field is absent. Pending nulls go out first.
template <class Sink>
bool writeImplicit(const Message& message, const Reflection* refl, const Slot& slot, Sink& sink, int& nulls) {
  const FieldDescriptor* field = slot.field;
  auto flush = [&] {
    if (nulls > 0) sink.nulls(nulls);
    nulls = 0;
  };
  switch (slot.kind) {
    case Kind::kInt64:
    case Kind::kInt32:
    case Kind::kEnum: {
      const std::int64_t v = slot.kind == Kind::kInt64   ? refl->GetInt64(message, field)
                             : slot.kind == Kind::kInt32 ? refl->GetInt32(message, field)
                                                         : refl->GetEnumValue(message, field);
      if (v == 0) return false;
      flush();
      sink.int64(v);
      return true;
    }
    case Kind::kUInt64:
    case Kind::kUInt32: {
      const std::uint64_t v =
          slot.kind == Kind::kUInt64 ? refl->GetUInt64(message, field) : refl->GetUInt32(message, field);
      if (v == 0) return false;
      flush();
      sink.uint64(v);
      return true;
    }
    case Kind::kBool:
      if (!refl->GetBool(message, field)) return false;
      flush();
      sink.boolean(true);
      return true;
    case Kind::kString:
    case Kind::kBase64: {
      std::string scratch;
      const std::string& value = refl->GetStringReference(message, field, &scratch);
      if (value.empty()) return false;
      flush();
      if (slot.kind == Kind::kBase64) {
        sink.base64(value);
      } else {
        sink.string(value);
      }
      return true;
    }
    default: break;
  }
  // Not reached: only the kinds above are planned as implicit.
  return refl->HasField(message, field);
}

template <class Sink>
base::Status writeMessage(const Message& message, Plan& plan, Sink& sink, std::size_t depth) {
  const Reflection* refl = reflectionOf(message, plan);
  int nulls = 0;  // absent slots not yet written: runs of them are written at once
  // Trailing nulls are kept: the array always has one slot per number up to the highest declared.
  sink.beginArray(static_cast<int>(plan.slots.size()));
  for (Slot& slot : plan.slots) {
    if (slot.field == nullptr) {
      ++nulls;
      continue;
    }
    // Presence as HasField sees it (FieldSize > 0 when repeated): non-zero plain scalars, set
    // optional scalars and messages, the chosen oneof member.
    if (slot.implicit) {
      if (!writeImplicit(message, refl, slot, sink, nulls)) ++nulls;
      continue;
    }
    const int size =
        slot.repeated ? refl->FieldSize(message, slot.field) : static_cast<int>(refl->HasField(message, slot.field));
    if (size == 0) {
      ++nulls;
      continue;
    }
    if (nulls > 0) sink.nulls(nulls);
    nulls = 0;
    if (slot.kind == Kind::kUnsupported) return base::Fail(base::Error::New(unsupportedKindMessage(slot.field)));
    if (!slot.repeated) {
      if (auto status = serializeOne(message, refl, slot, -1, sink, depth); !status) return status;
      continue;
    }
    sink.beginArray(size);
    for (int k = 0; k < size; ++k) {
      if (auto status = serializeOne(message, refl, slot, k, sink, depth); !status) return status;
    }
    sink.endArray();
  }
  if (nulls > 0) sink.nulls(nulls);
  sink.endArray();
  return base::Ok();
}

}  // namespace

base::Result<json> SerializeToSlice(const Message& message) {
  DocumentBuilder builder;
  Plan scratch;
  auto status = writeMessage(message, planFor(message.GetDescriptor(), scratch), builder, 0);
  if (!status) return base::Fail(std::move(status.error()));
  return builder.take();
}

base::Result<std::string> Marshal(const Message& message) {
  TextWriter writer;
  Plan scratch;
  auto status = writeMessage(message, planFor(message.GetDescriptor(), scratch), writer, 0);
  if (!status) return base::Fail(std::move(status.error()));
  return writer.take();
}

}  // namespace pblite
