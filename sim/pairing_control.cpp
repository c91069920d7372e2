// Control endpoints of pairing: scan, revoke, the Google account, the phone's handshake behaviour, and
// what the phone knows of each pairing.
#include "base/base64.h"
#include "pairing.h"

namespace sim {
namespace {

// Exposes the pairing simulation as JSON over HTTP, so that a test can drive the phone's side and
// inspect the outcome. The POST handlers go through WithBody, which parses the body before the
// handler runs, and answer through Reply; the GET handlers turn a snapshot from Pairing into the
// answer. Failures reported by Pairing become a JSON object with an error member and status 400 or
// 404.
void Reply(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Runs `fn` with the request's JSON object body; answers 400 when the body is not one.
template <class F>
auto WithBody(F fn) {
  return [fn](const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as {}, so controls whose members are optional can be called without
    // one. Parsing with exceptions off gives a discarded value instead of throwing.
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Reply(res, {{"error", "body is not a JSON object"}}, 400);
    fn(body, res);
  };
}

}  // namespace

nlohmann::json Pairing::EmojiJSON() {
  std::lock_guard lock(mu_);
  // The JSON null is the signal that GET /gaia/emoji turns into a 404.
  if (!lastEmoji_) return nullptr;
  return {{"emoji", lastEmoji_->first}, {"index", lastEmoji_->second}, {"version", lastEmojiVersion_}};
}

nlohmann::json Pairing::StateJSON() {
  // The lock is held over the whole walk, so the records and attempts in one answer belong to the
  // same moment.
  std::lock_guard lock(mu_);
  // Starting from an explicit object makes an empty state print as {} and not as null; the
  // attempts array below does the same with [].
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, record] : records_) {
    auto session = state_.SessionByBrowser(id);
    nlohmann::json attempts = nlohmann::json::array();
    for (const auto& a : record.attempts) {
      attempts.push_back({{"id", a.id},
                          {"dest_reg_id", a.destRegID},
                          {"state", a.state},
                          {"verification_version", a.verificationVersion},
                          {"key_derivation_version", a.keyDerivationVersion},
                          {"cancelled", a.cancelled}});
    }
    nlohmann::json entry = {{"kind", record.kind},
                            {"state", record.state},
                            {"attempts", attempts},
                            {"unpaired_by", record.unpairedBy}};
    if (!record.unpairAttemptID.empty()) entry["unpair_attempt_id"] = record.unpairAttemptID;
    // A record can exist without a session under its browser id; such an entry lacks the ids and
    // keys.
    if (session) {
      entry["mobile_source_id"] = session->mobileSourceID;
      entry["dest_reg_id"] = session->destRegID;
      entry["pairing_id"] = session->pairingID;
      // The simulator's own test keys, so that tests can compare them with what the client holds.
      entry["aes_key_b64"] = base::Base64Encode(session->aesKey);
      entry["hmac_key_b64"] = base::Base64Encode(session->hmacKey);
    }
    out[id] = entry;
  }
  return out;
}

// The handlers keep a reference to `pairing`, so it must outlive the server's use of them.
void InstallPairingControl(httplib::Server& server, Pairing& pairing) {
  server.Post("/pair/scan", WithBody([&pairing](const nlohmann::json& body, httplib::Response& res) {
    if (!body.contains("qr") || !body["qr"].is_string()) return Reply(res, {{"error", "qr missing"}}, 400);
    auto browser = pairing.Scan(body["qr"].get<std::string>());
    if (!browser) return Reply(res, {{"error", browser.error().message()}}, 400);
    Reply(res, {{"browser_source_id", *browser}});
  }));
  server.Post("/pair/revoke", WithBody([&pairing](const nlohmann::json& body, httplib::Response& res) {
    // A missing session member reaches Revoke as an empty id, and its failure is answered with
    // 404.
    if (auto st = pairing.Revoke(body.value("session", std::string())); !st) {
      return Reply(res, {{"error", st.error().message()}}, 404);
    }
    Reply(res, nlohmann::json::object());
  }));
  server.Get("/pair/state", [&pairing](const httplib::Request&, httplib::Response& res) {
    Reply(res, pairing.StateJSON());
  });
  server.Post("/gaia/account", WithBody([&pairing](const nlohmann::json& body, httplib::Response& res) {
    auto devices = pairing.SetAccount(body);
    if (!devices) return Reply(res, {{"error", devices.error().message()}}, 400);
    // Echoes the devices as stored, including ids and numbers that were generated for members left
    // out.
    Reply(res, *devices);
  }));
  server.Post("/gaia/behaviour", WithBody([&pairing](const nlohmann::json& body, httplib::Response& res) {
    if (auto st = pairing.SetBehaviour(body); !st) return Reply(res, {{"error", st.error().message()}}, 400);
    Reply(res, nlohmann::json::object());
  }));
  server.Get("/gaia/emoji", [&pairing](const httplib::Request&, httplib::Response& res) {
    auto emoji = pairing.EmojiJSON();
    if (emoji.is_null()) return Reply(res, {{"error", "no handshake has reached the emoji yet"}}, 404);
    Reply(res, emoji);
  });
}

}  // namespace sim
