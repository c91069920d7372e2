// The scenario player's control requests: start one (inline JSON), read how far it got, stop it.
#include "scenario_control.h"

namespace sim {
namespace {

void Reply(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

void InstallScenarioControl(httplib::Server& server, ScenarioPlayer& player) {
  server.Post("/scenario", [&player](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply(res, {{"error", "body is not a JSON object"}}, 400);
    // Scenarios travel inline, as fixtures do: the simulator reads no file a request names.
    if (!body.contains("scenario")) return Reply(res, {{"error", "body must be {\"scenario\": {...}}"}}, 400);
    if (auto st = player.Start(body["scenario"]); !st) return Reply(res, {{"error", st.error().message()}}, 400);
    Reply(res, player.StatusJSON());
  });
  server.Get("/scenario",
             [&player](const httplib::Request&, httplib::Response& res) { Reply(res, player.StatusJSON()); });
  server.Post("/scenario/stop", [&player](const httplib::Request&, httplib::Response& res) {
    player.Stop();
    Reply(res, player.StatusJSON());
  });
}

}  // namespace sim
