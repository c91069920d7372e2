// The receive loop's free helpers; the loop itself is part of Client (doLongPoll and friends).
#pragma once

#include <string>

#include "quolink/http_transport.h"

namespace quolink {

// Reads a body to its end, ignoring read errors, and closes it.
std::string tryReadBody(BodyStream& body);

}  // namespace quolink
