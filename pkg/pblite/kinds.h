// Field facts the pblite writer and reader share: supported kinds and array length.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

namespace pblite {

// sint*, fixed*, sfixed* and groups have no pblite form.
bool isSupportedKind(const google::protobuf::FieldDescriptor* field);

// "unsupported field type <kind> in <full field name>".
std::string unsupportedKindMessage(const google::protobuf::FieldDescriptor* field);

// The highest field number declared in the message type, 0 for a type without fields.
int highestFieldNumber(const google::protobuf::Descriptor* descriptor);

}  // namespace pblite
