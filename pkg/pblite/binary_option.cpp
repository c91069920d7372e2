// The test for the pblite_binary field option, shared by the writer and the reader.
#include "pblite/binary_option.h"

#include "pblite/pblite.pb.h"

namespace pblite {

bool isPbliteBinary(const google::protobuf::FieldDescriptor* field) {
  // The generated extension identifier is resolved once, when pblite.pb.cc registers it; the
  // options of every schema file compiled into this binary are parsed with it known.
  const auto& options = field->options();
  return options.HasExtension(pblite_binary) && options.GetExtension(pblite_binary);
}

}  // namespace pblite
