// The one place where the web view's network is set up, kept apart from the backend so that the
// end-to-end test program can link its own version: the shipped program links network_setup.cpp,
// which leaves the system's proxy and certificate trust as they are, and nothing a user can set
// reaches this hook.
#pragma once

#include <webkit2/webkit2.h>

namespace login {

// Called once for every new web context, before any page loads.
void setUpWebContextNetwork(WebKitWebContext* context, WebKitWebsiteDataManager* dataManager);

}  // namespace login
