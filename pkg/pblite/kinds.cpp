// Field facts the pblite writer and reader share: supported kinds and array length.
#include "pblite/kinds.h"

#include <fmt/format.h>

#include <algorithm>

namespace pblite {

using google::protobuf::FieldDescriptor;

bool isSupportedKind(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_GROUP: return false;
    default: return true;
  }
}

std::string unsupportedKindMessage(const FieldDescriptor* field) {
  return fmt::format("unsupported field type {} in {}", field->type_name(), std::string(field->full_name()));
}

int highestFieldNumber(const google::protobuf::Descriptor* descriptor) {
  int highest = 0;
  for (int i = 0; i < descriptor->field_count(); ++i) highest = std::max(highest, descriptor->field(i)->number());
  return highest;
}

}  // namespace pblite
