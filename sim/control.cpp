// The control listener: how tests steer the simulated service and read what it saw.
//
// Every endpoint speaks JSON; see the README's simulator section for the list.
#include <fmt/format.h>

#include "base/base64.h"
#include "service.h"
#include "session_doc.h"

namespace sim {
namespace {

// Registers JSON endpoints on the control server, each a thin step from a request to calls on the
// one State that the handlers capture by reference, so that State must outlive the server. A
// handler that reads a body first goes through ParseBody, which has already sent the answer when
// it returns false, then takes fields with defaults and finishes through Reply. In the fault and
// session handlers a field of the wrong type throws a JSON exception, which becomes a 400 answer.
void Reply(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Parses the request body as JSON; answers 400 and returns false when it is not.
bool ParseBody(const httplib::Request& req, httplib::Response& res, nlohmann::json& out) {
  // An empty body counts as {}, so a POST without a body means all defaults. The last argument
  // turns exceptions off: bad syntax gives a discarded value, which the next check catches
  // together with valid JSON that is no object, such as [1].
  out = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    Reply(res, {{"error", "body is not a JSON object"}}, 400);
    return false;
  }
  return true;
}

}  // namespace

void InstallControl(httplib::Server& server, State& state) {
  server.Post("/faults", [&state](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body;
    if (!ParseBody(req, res, body)) return;
    try {
      FaultRule rule;
      rule.path = body.value("path", std::string());
      rule.remaining = body.value("count", std::int64_t{1});
      rule.status = body.value("status", 500);
      if (body.contains("error")) rule.error = body["error"];
      if (body.contains("body_b64")) {
        auto raw = base::Base64Decode(body["body_b64"].get<std::string>());
        if (!raw) return Reply(res, {{"error", raw.error().message()}}, 400);
        rule.body.assign(raw->begin(), raw->end());
      }
      rule.contentType = body.value("content_type", std::string());
      rule.delayMs = body.value("delay_ms", 0);
      rule.hold = body.value("hold", false);
      rule.drop = body.value("drop", false);
      rule.pass = body.value("pass", false);
      if (body.contains("headers")) {
        rule.headers = body["headers"].get<std::vector<std::pair<std::string, std::string>>>();
      }
      if (rule.remaining == 0 || rule.remaining < -1) return Reply(res, {{"error", "count must be -1 or > 0"}}, 400);
      state.AddFault(std::move(rule));
      Reply(res, nlohmann::json::object());
    } catch (const nlohmann::json::exception& e) {
      Reply(res, {{"error", e.what()}}, 400);
    }
  });
  server.Post("/faults/clear", [&state](const httplib::Request&, httplib::Response& res) {
    state.ClearFaults();
    Reply(res, nlohmann::json::object());
  });
  server.Post("/release", [&state](const httplib::Request&, httplib::Response& res) {
    state.Release();
    Reply(res, nlohmann::json::object());
  });
  server.Get("/held", [&state](const httplib::Request&, httplib::Response& res) {
    Reply(res, {{"held", state.Held()}});
  });
  // The record limit drops the oldest entries; the header says how many since the last reset.
  server.Get("/requests", [&state](const httplib::Request&, httplib::Response& res) {
    res.set_header(kDroppedHeader, std::to_string(state.DroppedRequests()));
    Reply(res, state.RequestsJSON());
  });
  server.Get("/findings", [&state](const httplib::Request&, httplib::Response& res) {
    res.set_header(kDroppedHeader, std::to_string(state.DroppedFindings()));
    Reply(res, state.FindingsJSON());
  });
  server.Post("/reset", [&state](const httplib::Request&, httplib::Response& res) {
    state.ResetRecords();
    state.ClearFaults();
    state.SetAnswerDelay(0);
    Reply(res, nlohmann::json::object());
  });
  server.Post("/answer-delay", [&state](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body;
    if (!ParseBody(req, res, body)) return;
    const int ms = body.value("ms", 0);
    if (ms < 0 || ms > 60000) return Reply(res, {{"error", "ms must be 0 to 60000"}}, 400);
    state.SetAnswerDelay(ms);
    Reply(res, nlohmann::json::object());
  });
  server.Post("/recording", [&state](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body;
    if (!ParseBody(req, res, body)) return;
    state.SetRecording(body.value("on", true));
    Reply(res, nlohmann::json::object());
  });
  server.Post("/refresh-ttl", [&state](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body;
    if (!ParseBody(req, res, body)) return;
    state.SetRefreshTTL(body.value("ttl", std::int64_t{86400000000}));
    Reply(res, nlohmann::json::object());
  });
  server.Post("/sessions", [&state](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body;
    if (!ParseBody(req, res, body)) return;
    try {
      ProvisionRequest provision;
      std::string kind = body.value("kind", std::string("qr"));
      if (kind != "qr" && kind != "google") return Reply(res, {{"error", "kind must be qr or google"}}, 400);
      provision.googleAccount = kind == "google";
      if (body.contains("cookies")) provision.cookies = body["cookies"].get<std::map<std::string, std::string>>();
      if (body.contains("expiry")) provision.expiry = body["expiry"].get<std::string>();
      provision.ttl = body.value("ttl", std::int64_t{86400000000});
      Session session;
      std::string doc = ProvisionSession(state, provision, &session);
      // The document travels in the answer only: the simulator writes no file a request names.
      Reply(res, {{"document", doc},
                  {"browser_source_id", session.browserSourceID},
                  {"token_b64", base::Base64Encode(session.token)}});
    } catch (const nlohmann::json::exception& e) {
      Reply(res, {{"error", e.what()}}, 400);
    }
  });
  server.Get(R"(/sessions/([0-9A-Fa-f-]+))", [&state](const httplib::Request& req, httplib::Response& res) {
    auto session = state.SessionByBrowser(req.matches[1]);
    if (!session) return Reply(res, {{"error", "no such session"}}, 404);
    Reply(res, {{"token_b64", base::Base64Encode(session->token)}});
  });
}

}  // namespace sim
