// The service side of the instant-messaging endpoints, on two loopback listeners.
#pragma once

#include <httplib.h>

#include "sim_state.h"

namespace sim {

// Which listener a request reached.
enum class Origin { Account, Relay };

// Installs the endpoint handlers on one listener.
void InstallService(httplib::Server& server, Origin origin, State& state);

// Installs the control endpoints tests use (faults, records, findings, sessions).
void InstallControl(httplib::Server& server, State& state);

}  // namespace sim
