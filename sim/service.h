// The service side of the instant-messaging endpoints, on two loopback listeners.
#pragma once

#include <httplib.h>

#include "codec.h"
#include "sim_state.h"

namespace sim {

// Which listener a request reached.
enum class Origin { Account, Relay };

class Phone;
class Pairing;

inline constexpr std::string_view kPbliteResponseType = "application/json+protobuf; charset=utf-8";
// The service's own text for a token it does not accept.
inline constexpr std::string_view kInvalidCredentials =
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other valid "
    "authentication credential. See https://developers.google.com/identity/sign-in/web/devconsole-project.";

// Writes an ErrorResponse body in the form of the endpoint.
void WriteError(httplib::Response& res, BodyForm form, int status, std::int64_t type, const std::string& message);

// Installs the endpoint handlers on one listener; requests to the phone go to `phone`, registration,
// sign-in and relay revocation to `pairing`.
void InstallService(httplib::Server& server, Origin origin, State& state, Phone& phone, Pairing& pairing);

// The header every control request carries the token of the simulator's first line in.
inline constexpr const char* kControlTokenHeader = "X-Sim-Token";

// On the answers of GET /requests, /findings and /phone/acks: how many of the oldest entries the record
// limit has dropped.
inline constexpr const char* kDroppedHeader = "X-Sim-Dropped";

// Installs the control endpoints tests use (faults, records, findings, sessions).
void InstallControl(httplib::Server& server, State& state);
// The phone's controls (silence, delay, pushes, replays, logout, fixtures, store).
void InstallPhoneControl(httplib::Server& server, State& state, Phone& phone);
// GET and POST /limits: how much the simulator remembers, and what it dropped to stay within that.
void InstallLimitsControl(httplib::Server& server, State& state, Phone& phone);
// Sets the limits of the records, the phone's replay list and the stream's backlog.
void ApplyLimits(State& state, Limits limits);

}  // namespace sim
