// The test for the pblite_binary field option, shared by the writer and the reader.
#pragma once

#include <google/protobuf/descriptor.h>

namespace pblite {

// True when the field's options carry pblite.pblite_binary = true: a string field then travels as
// base64 of its bytes, a message field as base64 of its binary encoding.
bool isPbliteBinary(const google::protobuf::FieldDescriptor* field);

}  // namespace pblite
