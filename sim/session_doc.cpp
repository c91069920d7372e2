// The session document of a provisioned session, written independently of the client library.
#include "session_doc.h"

#include <chrono>
#include <ctime>

#include "base/base64.h"
#include "base/uuid.h"
#include "sim_crypto.h"

namespace sim {
namespace {

// Creates a paired session and splits it between two holders: the state keeps the public key, and
// the returned JSON document carries the matching private key. The token, the ids and the two
// symmetric keys go to both, since each side needs the same values. ProvisionSession fills the
// session first, builds the document from it, stores the session and finally escapes the text.
std::string HTMLSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The shift by one clears the sign bit and bit 60 is forced on, so results run from 2^60 to 2^63 -
// 1 and are never zero or negative.
std::int64_t RandomPositive() {
  std::string raw = RandomBytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : raw) v = v << 8 | c;
  // Large enough that a reader storing it in a double would lose digits.
  return static_cast<std::int64_t>(v >> 1) | (std::int64_t{1} << 60);
}

}  // namespace

// gmtime_r gives UTC, which the literal Z in the format promises; 86400 becomes
// "1970-01-02T00:00:00Z".
std::string RFC3339UTC(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ProvisionSession(State& state, const ProvisionRequest& request, Session* created) {
  KeyPair key = GenerateP256();
  std::string aes = RandomBytes(32);
  std::string hmac = RandomBytes(32);

  Session session;
  session.googleAccount = request.googleAccount;
  session.network = request.googleAccount ? "GDitto" : "";
  session.browserUserID = RandomPositive();
  session.browserSourceID = base::UUID::NewRandom().String();
  session.mobileSourceID = base::UUID::NewRandom().String();
  session.token = RandomBytes(48);
  session.publicKeyDER = key.spki;
  session.cookies = request.cookies;
  session.mobileUserID = RandomPositive();
  session.aesKey = aes;
  session.hmacKey = hmac;
  session.ttl = request.ttl;
  if (request.googleAccount) session.destRegID = base::UUID::NewRandom().String();

  // The key parts below use the URL alphabet, as JSON Web Keys do; the symmetric keys and the
  // token use standard Base64.
  auto urlB64 = [](const std::string& s) {
    return base::Base64URLEncode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  nlohmann::ordered_json doc;
  doc["request_crypto"] = {{"aes_key", base::Base64Encode(aes)}, {"hmac_key", base::Base64Encode(hmac)}};
  doc["refresh_key"] = {
      {"kty", "EC"}, {"crv", "P-256"}, {"d", urlB64(key.d)}, {"x", urlB64(key.x)}, {"y", urlB64(key.y)}};
  nlohmann::ordered_json browser;
  browser["userID"] = session.browserUserID;
  browser["sourceID"] = session.browserSourceID;
  if (!session.network.empty()) browser["network"] = session.network;
  doc["browser"] = browser;
  nlohmann::ordered_json mobile;
  mobile["userID"] = session.mobileUserID;
  mobile["sourceID"] = session.mobileSourceID;
  if (!session.network.empty()) mobile["network"] = session.network;
  doc["mobile"] = mobile;
  doc["tachyon_token"] = base::Base64Encode(session.token);
  // A given expiry is copied without being parsed, so past or malformed text reaches the document
  // unchanged. The default ignores request.ttl.
  if (request.expiry) {
    doc["tachyon_expiry"] = *request.expiry;
  } else {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    doc["tachyon_expiry"] = RFC3339UTC(now + 86400);
  }
  // A ttl of 0 leaves the key out of the document, though the stored session still holds 0.
  if (request.ttl != 0) doc["tachyon_ttl"] = request.ttl;
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  doc["session_id"] = zero;
  doc["dest_reg_id"] = request.googleAccount ? session.destRegID : zero;
  if (request.googleAccount) session.pairingID = base::UUID::NewRandom().String();
  doc["pairing_id"] = session.pairingID;
  if (request.googleAccount && !request.cookies.empty()) {
    nlohmann::ordered_json cookies = nlohmann::ordered_json::object();
    for (const auto& [name, value] : request.cookies) cookies[name] = value;  // std::map: sorted
    doc["cookies"] = cookies;
  }
  // Has to follow the pairing id, which is set late; storing the session earlier would leave the
  // state without it.
  state.PutSession(session);
  if (created != nullptr) *created = session;
  // With `replace`, invalid UTF-8, for instance in a cookie, becomes U+FFFD where dump would
  // otherwise throw.
  return HTMLSafe(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace sim
