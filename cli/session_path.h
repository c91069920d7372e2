// Where the session file lives when --session does not say.
#pragma once

#include <string>

#include "base/result.h"

namespace cli {

// macOS: the bridge's own default under ~/Library/Application Support/Brindlex/. Elsewhere:
// $XDG_DATA_HOME/brindlex/ (~/.local/share/brindlex/ when unset or not absolute).
// `home` and `xdgDataHome` are the environment's values (nullptr when unset).
[[nodiscard]] base::Result<std::string> DefaultSessionPath(const char* home, const char* xdgDataHome);

// Creates the session's folder (and missing parents) with mode 0700.
[[nodiscard]] base::Status EnsurePrivateFolder(const std::string& sessionPath);

}  // namespace cli
