// Provisioning of a paired session: the service keeps the keys and token, the test gets the document.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim_state.h"

namespace sim {

struct ProvisionRequest {
  bool googleAccount = false;
  std::map<std::string, std::string> cookies;  // Google-account sessions only
  std::optional<std::string> expiry;           // RFC 3339 text; default: 24 h from now, in UTC
  std::int64_t ttl = 86400000000;
};

// Creates the session in the service's state and returns its session document, written by the
// service's own serialiser (not the client's), so that both sides must agree on the format.
std::string ProvisionSession(State& state, const ProvisionRequest& request, Session* created);

// RFC 3339 text of a Unix time, whole seconds, UTC.
std::string RFC3339UTC(std::int64_t unixSeconds);

}  // namespace sim
