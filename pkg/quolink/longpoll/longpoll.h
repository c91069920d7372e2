// The receive loop's free helpers.
#pragma once

#include <string>

#include "quolink/http/http_transport.h"

namespace quolink {

// Reads a body to its end, ignoring read errors, and closes it.
std::string tryReadBody(BodyStream& body);

}  // namespace quolink
