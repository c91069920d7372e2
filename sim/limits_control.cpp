// How much the simulator remembers: the control requests that set the limits and report what was dropped.
#include "phone.h"
#include "service.h"
#include "stream.h"

namespace sim {
namespace {

// Reads and changes how much is kept, and reports the limits beside the counts of what was
// dropped. A change goes through ApplyLimits, which stores it in State and then hands the replay
// limit to the stream registry. Both requests answer with LimitsJSON, so a POST shows the limits
// as they stand after the change.
void Reply(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

nlohmann::json LimitsJSON(State& state, Phone& phone) {
  const Limits limits = state.CurrentLimits();
  return {{"record", limits.record},
          {"replay", limits.replay},
          {"stream_frames", Streams().Retained()},
          {"dropped",
           {{"requests", state.DroppedRequests()},
            {"findings", state.DroppedFindings()},
            {"acks", phone.DroppedAcks()},
            {"stream_frames", Streams().DroppedUndelivered()}}}};
}

}  // namespace

void ApplyLimits(State& state, Limits limits) {
  state.SetLimits(limits);
  // The value is read back from state, not taken from the argument, so the streams follow what the
  // state holds after SetLimits.
  Streams().SetBacklogLimit(state.CurrentLimits().replay);
}

void InstallLimitsControl(httplib::Server& server, State& state, Phone& phone) {
  server.Get("/limits", [&state, &phone](const httplib::Request&, httplib::Response& res) {
    Reply(res, LimitsJSON(state, phone));
  });
  server.Post("/limits", [&state, &phone](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply(res, {{"error", "body is not a JSON object"}}, 400);
    // Starting from a copy of the current limits makes the update partial: {"record": 50} leaves
    // replay alone. An invalid field returns before ApplyLimits, so a valid one beside it is not
    // applied either.
    Limits limits = state.CurrentLimits();
    for (auto [name, field] : {std::pair{"record", &limits.record}, std::pair{"replay", &limits.replay}}) {
      if (!body.contains(name)) continue;
      const auto& value = body[name];
      // A number written as 1.0 is floating point to the JSON library and is refused just as 1.5
      // is.
      if (!value.is_number_integer() || value.get<std::int64_t>() < 1) {
        return Reply(res, {{"error", std::string(name) + " must be a whole number, 1 or more"}}, 400);
      }
      *field = value.get<std::size_t>();
    }
    ApplyLimits(state, limits);
    Reply(res, LimitsJSON(state, phone));
  });
}

}  // namespace sim
