// Writing protocol-buffer messages in pblite form: a JSON array indexed by field number.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace pblite {

// The message as compact pblite JSON text (no whitespace, no trailing newline). Fails only for a
// present field of an unsupported kind or a marked sub-message the binary encoder refuses.
[[nodiscard]] base::Result<std::string> Marshal(const google::protobuf::Message& message);

// The message as a pblite array of exactly N elements, N being its highest declared field number.
[[nodiscard]] base::Result<nlohmann::json> SerializeToSlice(const google::protobuf::Message& message);

}  // namespace pblite
