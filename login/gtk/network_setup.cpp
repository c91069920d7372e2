// The shipped program's network set-up: the system's proxy settings and certificate trust, unchanged.
#include "login/gtk/network_setup.h"

namespace login {

void setUpWebContextNetwork(WebKitWebContext*, WebKitWebsiteDataManager*) {}

}  // namespace login
