// Reading pblite JSON text into a protocol-buffer message.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "base/result.h"

namespace pblite {

// Clears `message`, then fills it from the pblite text. On error the message may be partly filled
// and must not be used.
[[nodiscard]] base::Status Unmarshal(std::string_view data, google::protobuf::Message& message);

}  // namespace pblite
