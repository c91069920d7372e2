// The phone's control endpoints on the control listener; every body and answer is JSON (see README).
#include "phone.h"
#include "service.h"

namespace sim {
namespace {

// Maps the HTTP control endpoints onto calls to the phone and its store. POST handlers run inside
// WithBody, which parses the body and turns JSON errors into a 400, so a handler can read its
// fields without checking their types. GET handlers take no body and reply directly. Calls that
// only set something answer with an empty object, while failed results become a 400 for a bad
// event or fixture and a 404 for a replay or logout that cannot be done.
void Reply(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Runs fn with the parsed body; a body that is no JSON object, or a JSON type error, answers 400.
template <class F>
auto WithBody(F fn) {
  return [fn](const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as {}, so every field takes its default: a bare POST to /phone/silent
    // turns silence on. The last argument makes parse return a discarded value on bad text instead
    // of throwing.
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply(res, {{"error", "body is not a JSON object"}}, 400);
    try {
      // value() throws when a key is present with the wrong type, so {"on": "yes"} ends in the
      // catch below, before the setter is called.
      fn(body, res);
    } catch (const nlohmann::json::exception& e) {
      Reply(res, {{"error", e.what()}}, 400);
    }
  };
}

}  // namespace

void InstallPhoneControl(httplib::Server& server, State&, Phone& phone) {
  server.Post("/phone/silent", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                phone.SetSilent(body.value("on", true));
                Reply(res, nlohmann::json::object());
              }));
  server.Post("/phone/delay", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                phone.SetDelay(body.value("ms", std::int64_t{0}));
                Reply(res, nlohmann::json::object());
              }));
  server.Post("/phone/hold", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                phone.SetHold(body.value("on", true));
                Reply(res, nlohmann::json::object());
              }));
  server.Get("/phone/held", [&phone](const httplib::Request&, httplib::Response& res) {
    Reply(res, {{"held", phone.HeldFrames()}});
  });
  server.Post("/phone/startup", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                phone.SetStartup(body.value("ack", true), body.value("replay", true));
                Reply(res, nlohmann::json::object());
              }));
  server.Post("/phone/default-sms", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                phone.Store().SetDefaultSMSApp(body.value("on", true));
                Reply(res, nlohmann::json::object());
              }));
  server.Post("/phone/reset", WithBody([&phone](const nlohmann::json&, httplib::Response& res) {
                phone.SetSilent(false);
                phone.SetDelay(0);
                phone.SetHold(false);
                phone.SetStartup(true, true);
                phone.Store().LoadDemo();
                Reply(res, nlohmann::json::object());
              }));
  server.Post("/phone/push", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                auto ids = phone.PushEvent(body);
                if (!ids) return Reply(res, {{"error", ids.error().message()}}, 400);
                Reply(res, {{"response_ids", *ids}});
              }));
  server.Post("/phone/replay", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                auto id = phone.Replay(body.value("session", std::string()), body.value("response_id", std::string()));
                if (!id) return Reply(res, {{"error", id.error().message()}}, 404);
                Reply(res, {{"response_id", *id}});
              }));
  server.Post("/phone/logout", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
                if (auto st = phone.Logout(body.value("session", std::string())); !st) {
                  return Reply(res, {{"error", st.error().message()}}, 404);
                }
                Reply(res, nlohmann::json::object());
              }));
  server.Post(
      "/phone/fixture", WithBody([&phone](const nlohmann::json& body, httplib::Response& res) {
        base::Status st;
        // Fixtures come inline: the simulator reads no file a request names.
        if (body.contains("path")) {
          return Reply(res, {{"error", "fixtures travel inline as \"fixture\"; file paths are not taken"}}, 400);
        }
        if (body.contains("fixture")) {
          st = phone.Store().LoadFixture(body["fixture"]);
        } else {
          phone.Store().LoadDemo();
        }
        if (!st) return Reply(res, {{"error", st.error().message()}}, 400);
        Reply(res, nlohmann::json::object());
      }));
  server.Get("/phone/store",
             [&phone](const httplib::Request&, httplib::Response& res) { Reply(res, phone.Store().ToJSON()); });
  server.Get(R"(/phone/sessions/([0-9A-Fa-f-]+))", [&phone](const httplib::Request& req, httplib::Response& res) {
    Reply(res, phone.SessionJSON(req.matches[1]));
  });
  server.Get("/phone/acks", [&phone](const httplib::Request&, httplib::Response& res) {
    res.set_header(kDroppedHeader, std::to_string(phone.DroppedAcks()));
    Reply(res, phone.AcksJSON());
  });
}

}  // namespace sim
