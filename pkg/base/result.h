// Result<T>: a value or a base::Error. Status is the Result of an operation without a value.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace base {

template <class T>
using Result = tl::expected<T, Error>;

using Status = tl::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T> or Status.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

inline Status Ok() { return {}; }

}  // namespace base
