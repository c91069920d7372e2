// Checks of media requests; each problem found becomes a finding.
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "quoproto/authentication.pb.h"
#include "sim_state.h"

namespace sim {

enum class MediaKind { Start, Finalize, Download };

// Every header of the kind's table: present with its exact value, once, or absent. `length` and `mime`
// are what the upload's headers must announce ("" mime: the header must be absent).
std::vector<std::string> CheckMediaHeaders(const httplib::Request& req, MediaKind kind, const std::string& length,
                                           const std::string& mime);

// The request id, configuration version, token and network of an upload start or a download.
std::vector<std::string> CheckMediaAuth(const authentication::AuthMessage& auth, State& state);

}  // namespace sim
