// Failures of OpenSSL calls as errors, for every layer that calls OpenSSL.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// "<what>: <reason of the oldest queued OpenSSL error>" ("unknown OpenSSL error" when none is queued);
// empties the thread's OpenSSL error queue.
Error OpenSSLFailure(std::string_view what);

}  // namespace base
