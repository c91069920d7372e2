// The platform of the machine the program was built for: WebKitGTK on Linux, AppKit on macOS.
#pragma once

#include <memory>

#include "login/platform.h"

namespace login {

// nullptr (after a message on standard error) when no display can be opened.
std::unique_ptr<Platform> makeDesktopPlatform();

}  // namespace login
