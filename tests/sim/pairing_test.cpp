// The simulated service's and phone's side of pairing, driven with raw HTTP and the pblite codec: the
// registration answer, the scan and its paired event, revocation, sign-in, the UKEY2 server side and the
// findings for requests that differ from what the client must send. The handshake's client half is
// computed here, on OpenSSL directly, so that the simulator's derivations are checked against a
// second implementation.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/uuid.h"
#include "eventually.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quolink/session/settings.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/client.pb.h"
#include "quoproto/events.pb.h"
#include "quoproto/fixed_records.h"
#include "quoproto/rpc.pb.h"
#include "quoproto/ukey.pb.h"
#include "sim_process.h"

namespace {

using quolink::testing::SimProcess;

// Acts as browser and phone user against a simulator process: control requests set its behaviour
// and trigger scans, httplib sends the client's requests, and Stream collects what the service
// pushes back. PairingTest supplies the headers, correct message builders and finding filters, and
// GaiaPairingTest builds sign-in and the handshake steps on top of them. In the account tests
// sign-in comes first, then the open stream, then ClientInit and ClientFinished, because answers
// to those steps arrive on the stream and not in the HTTP response. Keys derived here are compared
// with those reported by /pair/state.
constexpr std::string_view kRPC = "/$rpc/google.internal.communications.instantmessaging.v1.";
// The TTL a pairing step has to carry. The findings test sends 86400000000 instead and expects the
// simulator to name this value as the expected one.
constexpr std::int64_t kPairingTTL = 300000000;

// Returns the raw digest, not hex. The buffer takes its size from the algorithm, 20 bytes for
// SHA-1, 32 for SHA-256 and 64 for SHA-512, so EVP_Digest needs no length output.
std::string Hash(const EVP_MD* md, std::string_view data) {
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, md, nullptr);
  return out;
}

std::string HKDF(std::string_view key, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  std::size_t len = out.size();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(key), static_cast<int>(key.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), static_cast<int>(info.size()));
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len), 1);
  return out;
}

// A P-256 key of the test's client half: SubjectPublicKeyInfo, raw coordinates, and ECDH.
struct ClientKey {
  ClientKey() : key(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    unsigned char point[65];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    x.assign(reinterpret_cast<char*>(point + 1), 32);
    y.assign(reinterpret_cast<char*>(point + 33), 32);
    int n = i2d_PUBKEY(key.get(), nullptr);
    spki.resize(static_cast<std::size_t>(n));
    auto* p = reinterpret_cast<unsigned char*>(spki.data());
    i2d_PUBKEY(key.get(), &p);
  }
  // ECDH with a peer point given as 0x04 || X || Y.
  std::string Shared(const std::string& point) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(EVP_PKEY_new(), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     EVP_PKEY_CTX_free);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_fromdata_init(pctx.get());
    EXPECT_EQ(EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
    peer.reset(raw);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t len = 0;
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
    EVP_PKEY_derive(ctx.get(), nullptr, &len);
    std::string out(len, '\0');
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len), 1);
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string x, y, spki;
};

// One receive stream held open on a thread; frames are read as they arrive.
class Stream {
 public:
  Stream(const std::string& base, std::string body, httplib::Headers headers) {
    // Started in the constructor body, when the mutex, the condition variable and the flags
    // already exist. base is captured by copy because the caller's string may be gone while the
    // thread still runs.
    thread_ = std::thread([this, base, body = std::move(body), headers = std::move(headers)] {
      httplib::Client cli(base);
      cli.set_read_timeout(std::chrono::seconds(30));
      httplib::Request req;
      req.method = "POST";
      req.path = std::string(kRPC) + "Messaging/ReceiveMessages";
      req.headers = headers;
      req.body = body;
      req.set_header("Content-Type", "application/json+protobuf");
      // Runs on the stream thread for every piece of body that arrives. A piece may end in the
      // middle of a frame, so it is only appended here and Next does the parsing. Returning false
      // makes httplib end the request, which is how the destructor stops the thread.
      req.content_receiver = [this](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
        std::lock_guard lock(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return !stop_;
      };
      cli.send(req);
      // Reached when the server closes the stream and also when the request fails, so a waiting
      // Next gives up at once and does not sit out its deadline.
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Stream() {
    {
      // The inner scope releases the mutex before join. Holding it there would deadlock, since the
      // receiver and the thread's last step both lock it.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // stop_ is noticed when the next data arrives or the 30 s read timeout expires, so how long
    // this takes depends on how often the server sends something.
    thread_.join();
  }
  // The first frame after the `skip` already read that satisfies `match`, waiting up to 10 s.
  std::optional<rpc::LongPollingPayload> Next(const std::function<bool(const rpc::LongPollingPayload&)>& match) {
    std::unique_lock lock(mu_);
    // Fixed once before the loop, so frames that arrive but do not match cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      // The body is "[[" then frames separated by commas, "]]" at the end: closing it gives the frames.
      auto body = nlohmann::json::parse(text_.size() < 2 ? std::string("[[]]") : text_ + "]]", nullptr, false);
      // Text such as "[[f1,f2" parses as [[f1,f2]] once closed, and its first element is the frame
      // list. If the last frame is still cut off, the parse is discarded without an exception,
      // frames becomes null, and the loop waits for more text.
      auto frames = body.is_array() && !body.empty() ? body[0] : nlohmann::json();
      if (frames.is_array()) {
        for (std::size_t i = seen_; i < frames.size(); ++i) {
          rpc::LongPollingPayload frame;
          if (!pblite::Unmarshal(frames[i].dump(), frame)) continue;
          // Moves on before match is asked, so a frame that is turned down is consumed too and a
          // later call will not see it. Callers must ask for frames in the order in which they
          // arrive.
          seen_ = i + 1;
          if (match(frame)) return frame;
        }
      }
      // The wait releases the mutex so that the receiver can append, and every wake-up parses the
      // text again. Once ended_ is set nothing more can come, and what did arrive was searched
      // just above.
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  // Guards the text and both flags, which the stream thread shares with the test's thread. seen_
  // belongs to Next alone.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t seen_ = 0;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;
};

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.Post("/reset");
    sim_.Post("/gaia/behaviour", nlohmann::json::object());
    // A short interval keeps data flowing on an otherwise idle stream, so Stream's destructor does
    // not have to wait for the read timeout.
    sim_.Post("/stream/heartbeat", {{"interval_ms", 100}});
  }

  // The web client's fixed headers, written out here as the client must send them.
  httplib::Headers FixedHeaders() {
    std::string origin(quolink::kWebClientOrigin);
    return {{"sec-ch-ua", R"("Google Chrome";v="152", "Chromium";v="152", "Not-A.Brand";v="24")"},
            {"x-user-agent", "grpc-web-javascript/0.1"},
            {"x-goog-api-key", std::string(quolink::kWebClientAPIKey)},
            {"sec-ch-ua-mobile", "?1"},
            {"user-agent",
             "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 Safari/537.36"},
            {"sec-ch-ua-platform", "\"Android\""},
            {"accept", "*/*"},
            {"origin", origin},
            {"sec-fetch-site", "cross-site"},
            {"sec-fetch-mode", "cors"},
            {"sec-fetch-dest", "empty"},
            {"referer", origin + "/"},
            {"accept-language", "en-US,en;q=0.9"}};
  }

  httplib::Result Send(const std::string& base, const std::string& method, const google::protobuf::Message& body,
                       bool pblite, const httplib::Headers& extra = {}) {
    httplib::Client cli(base);
    auto headers = FixedHeaders();
    // httplib's Headers is a multimap: insert adds the extra headers beside the fixed ones and
    // replaces none of them.
    headers.insert(extra.begin(), extra.end());
    // The flag picks the encoding and the content type together, and they must agree. Registration
    // and relay revocation go out as binary protobuf, sign-in and SendMessage as pblite.
    std::string text = pblite ? *pblite::Marshal(body) : body.SerializeAsString();
    return cli.Post(std::string(kRPC) + method, headers, text,
                    pblite ? "application/json+protobuf" : "application/x-protobuf");
  }

  // The error a control request answers with ("" when it succeeds).
  std::string ControlError(const std::string& path, const nlohmann::json& body) {
    // SimProcess reports a refused control request by throwing. As text, the refusal can be
    // searched for its reason, and the search fails as it should when the request succeeded and ""
    // came back.
    try {
      sim_.Post(path, body);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  // Problems recorded for requests to `method`.
  std::vector<std::string> Findings(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& f : sim_.Findings()) {
      if (f["path"].get<std::string>() == std::string(kRPC) + method) out.push_back(f["problem"]);
    }
    return out;
  }
  static bool AnyContains(const std::vector<std::string>& problems, std::string_view text) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& p) { return p.find(text) != std::string::npos; });
  }

  // A registration without mistakes. Tests that want a finding change one field of the result, so
  // a new required field belongs here and not in the cases.
  authentication::AuthenticationContainer Registration(const ClientKey& key) {
    authentication::AuthenticationContainer req;
    auto* auth = req.mutable_authmessage();
    auth->set_requestid(base::UUID::NewRandom().String());
    auth->set_network("Bugle");
    *auth->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
    *req.mutable_browserdetails() = quolink::quoproto::MakeBrowserDetails();
    req.mutable_keydata()->mutable_ecdsakeys()->set_field1(2);
    // Despite the field's name the key goes in unencrypted, as DER-encoded SubjectPublicKeyInfo.
    req.mutable_keydata()->mutable_ecdsakeys()->set_encryptedkeys(key.spki);
    return req;
  }

  // The network depends on how the session came about: "" for a QR registration, "GDitto" after a
  // Google account sign-in.
  std::string ReceiveBody(const std::string& token, const std::string& network) {
    client::ReceiveMessagesRequest req;
    req.mutable_auth()->set_requestid(base::UUID::NewRandom().String());
    req.mutable_auth()->set_tachyonauthtoken(token);
    req.mutable_auth()->set_network(network);
    *req.mutable_auth()->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
    // The mutable accessors mark both nested messages as present although nothing is set in them,
    // so the request carries an empty message and not a missing one.
    req.mutable_unknown()->mutable_unknown();
    return *pblite::Marshal(req);
  }

  static std::string QRText(const std::string& pairingKey, const std::string& aes, const std::string& hmac) {
    authentication::URLData data;
    data.set_pairingkey(pairingKey);
    data.set_aeskey(aes);
    data.set_hmackey(hmac);
    return std::string(quolink::QRHelpPageURL) +
           "/messages/?p=web_computer#?c=" + base::Base64Encode(data.SerializeAsString());
  }

  // Lives in the base fixture, so it is destroyed after a derived fixture's members; a stream held
  // there is joined while the simulator object still exists.
  SimProcess sim_;
};

// Follows one QR session through its states: registered, paired by the scan, refused on a second
// scan, revoked by the phone. The registration answer supplies both the pairing key for the code
// and the token for the stream.
TEST_F(PairingTest, ScanDeliversPairedOverTheNotLoggedInStream) {
  ClientKey key;
  auto res = Send(sim_.Relay(), "Pairing/RegisterPhoneRelay", Registration(key), false);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-protobuf");
  authentication::RegisterPhoneRelayResponse reg;
  ASSERT_TRUE(reg.ParseFromString(res->body));
  ASSERT_FALSE(reg.pairingkey().empty());
  ASSERT_FALSE(reg.authkeydata().tachyonauthtoken().empty());
  EXPECT_GT(reg.authkeydata().ttl(), 0);

  // Authenticated with the registration's token, since no paired token exists yet. The same stream
  // later delivers the revocation as well.
  Stream stream(sim_.Account(), ReceiveBody(reg.authkeydata().tachyonauthtoken(), ""), FixedHeaders());
  const std::string aes(32, 'a'), hmac(32, 'h');
  auto scan = sim_.Post("/pair/scan", {{"qr", QRText(reg.pairingkey(), aes, hmac)}});
  ASSERT_TRUE(scan.contains("browser_source_id")) << scan.dump();
  const std::string browser = scan["browser_source_id"];
  EXPECT_EQ(browser, reg.browser().sourceid());

  // Frames without data are skipped; what is awaited is the first one that carries a message.
  auto frame = stream.Next([](const rpc::LongPollingPayload& f) { return f.has_data(); });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data().bugleroute(), rpc::PairEvent);
  events::RPCPairData pair;
  ASSERT_TRUE(pair.ParseFromString(frame->data().messagedata()));
  ASSERT_TRUE(pair.has_paired());
  EXPECT_EQ(pair.paired().browser().sourceid(), browser);
  EXPECT_FALSE(pair.paired().mobile().sourceid().empty());
  EXPECT_FALSE(pair.paired().tokendata().tachyonauthtoken().empty());
  // Pairing issues a fresh token, so getting the registration's token back would be an error.
  EXPECT_NE(pair.paired().tokendata().tachyonauthtoken(), reg.authkeydata().tachyonauthtoken());

  auto state = sim_.Get("/pair/state")[browser];
  EXPECT_EQ(state["kind"], "qr");
  EXPECT_EQ(state["state"], "paired");
  EXPECT_EQ(state["aes_key_b64"], base::Base64Encode(aes));
  EXPECT_EQ(state["hmac_key_b64"], base::Base64Encode(hmac));
  // Checked before the second scan and the revocation, so it covers the client's own requests up
  // to pairing.
  EXPECT_TRUE(sim_.Findings().empty()) << sim_.Findings().dump();

  // The same code scanned again pairs nothing.
  EXPECT_NE(ControlError("/pair/scan", {{"qr", QRText(reg.pairingkey(), aes, hmac)}}).find("already scanned"),
            std::string::npos);

  // The phone revokes the pairing: the revoked event names the browser.
  sim_.Post("/pair/revoke", {{"session", browser}});
  // Continues behind the paired event, which the earlier Next consumed, so the same condition now
  // finds the revocation.
  frame = stream.Next([](const rpc::LongPollingPayload& f) { return f.has_data(); });
  ASSERT_TRUE(frame);
  // Parsing clears the message first, so nothing of the paired event remains in it.
  ASSERT_TRUE(pair.ParseFromString(frame->data().messagedata()));
  ASSERT_TRUE(pair.has_revoked());
  EXPECT_EQ(pair.revoked().revokeddevice().sourceid(), browser);
  EXPECT_EQ(sim_.Get("/pair/state")[browser]["state"], "revoked");
}

TEST_F(PairingTest, ScanRefusesMalformedCodes) {
  ClientKey key;
  auto res = Send(sim_.Relay(), "Pairing/RegisterPhoneRelay", Registration(key), false);
  ASSERT_TRUE(res);
  authentication::RegisterPhoneRelayResponse reg;
  ASSERT_TRUE(reg.ParseFromString(res->body));
  // The reference code. The cases swap its site, its pairing key or its AES key, or append a
  // character, so each refusal can be traced to one change.
  const std::string good = QRText(reg.pairingkey(), std::string(32, 'a'), std::string(32, 'h'));
  struct Case {
    std::string name, qr, error;
  };
  // The first case cuts the help page address off the good code and puts another site in front of
  // the same path and data. The third has a 31-byte AES key beside a 32-byte HMAC key. The last
  // appends "!", which is not in the base64 alphabet.
  const std::vector<Case> cases = {
      {"other site", "https://example.com" + good.substr(quolink::QRHelpPageURL.size()), "does not start with"},
      {"other pairing key", QRText("nope", std::string(32, 'a'), std::string(32, 'h')), "belongs to no registration"},
      {"short AES key", QRText(reg.pairingkey(), std::string(31, 'a'), std::string(32, 'h')), "expected 32 each"},
      {"not base64", good + "!", "base64"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ControlError("/pair/scan", {{"qr", c.qr}}).find(c.error), std::string::npos) << c.name;
  }
  // A refused scan must leave the registration as it was, so that a correct code could still pair
  // it.
  EXPECT_EQ(sim_.Get("/pair/state")[reg.browser().sourceid()]["state"], "registered");
}

// Checks two requests for recorded differences: registrations with one changed field, and a relay
// revocation that names the wrong browser.
TEST_F(PairingTest, RegistrationAndRevocationFindings) {
  ClientKey key;
  struct Case {
    std::string name;
    std::function<void(authentication::AuthenticationContainer&)> tweak;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"network", [](auto& r) { r.mutable_authmessage()->set_network("GDitto"); }, "network"},
      {"token", [](auto& r) { r.mutable_authmessage()->set_tachyonauthtoken("t"); }, "carries a token"},
      {"field1", [](auto& r) { r.mutable_keydata()->mutable_ecdsakeys()->set_field1(1); }, "field1"},
      {"browser details", [](auto& r) { r.mutable_browserdetails()->set_os("other"); }, "browserDetails"},
  };
  for (const auto& c : cases) {
    // Clears earlier findings; otherwise a text from a previous case could satisfy this one.
    sim_.Post("/reset");
    auto req = Registration(key);
    c.tweak(req);
    auto res = Send(sim_.Relay(), "Pairing/RegisterPhoneRelay", req, false);
    ASSERT_TRUE(res);
    EXPECT_TRUE(AnyContains(Findings("Pairing/RegisterPhoneRelay"), c.problem)) << c.name;
  }

  // The relay revocation of a paired session: its browser must be the session's.
  sim_.Post("/reset");
  // Creates a session that is already paired, so the revocation can be tested without registration
  // and scan.
  auto paired = sim_.Post("/sessions", {{"kind", "qr"}});
  // The control API hands the token out in base64 because it is raw bytes; the request needs the
  // decoded form.
  auto token = base::Base64Decode(paired["token_b64"].get<std::string>());
  ASSERT_TRUE(token);
  authentication::RevokeRelayPairingRequest revoke;
  revoke.mutable_authmessage()->set_requestid(base::UUID::NewRandom().String());
  revoke.mutable_authmessage()->set_tachyonauthtoken(std::string(token->begin(), token->end()));
  *revoke.mutable_authmessage()->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
  revoke.mutable_browser()->set_sourceid("someone-else");
  auto res = Send(sim_.Relay(), "Pairing/RevokeRelayPairing", revoke, false);
  ASSERT_TRUE(res);
  // The mismatch is recorded but not refused: the answer is 200, and the session still ends up
  // unpaired below.
  EXPECT_EQ(res->status, 200);
  // Compares the complete list, so a second finding on the same request would fail as well.
  EXPECT_EQ(Findings("Pairing/RevokeRelayPairing"),
            std::vector<std::string>{"RevokeRelayPairing browser differs from the session's browser device"});
  auto state = sim_.Get("/pair/state")[paired["browser_source_id"].get<std::string>()];
  EXPECT_EQ(state["state"], "unpaired");
  EXPECT_EQ(state["unpaired_by"], nlohmann::json::array({"RevokeRelayPairing"}));
}

// Google-account pairing, up to and through the handshake, with the client half computed here.
class GaiaPairingTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    account_ = sim_.Post("/gaia/account", {{"cookies", {{"SAPISID", "sap"}, {"SID", "sid"}}},
                                           {"devices",
                                            {{{"name", "recent"}, {"last_seen_ms", now - 3600000}, {"unknown_ts", 5}},
                                             {{"name", "stale"}, {"last_seen_ms", now - 3 * 86400000}},
                                             {{"name", "tablet"}, {"primary", false}}}}});
    ASSERT_EQ(account_["devices"].size(), 3u);
  }

  httplib::Headers CookieHeaders() {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string digest = Hash(EVP_sha1(), std::to_string(seconds) + " sap " + std::string(quolink::kWebClientOrigin));
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    return {{"cookie", "SAPISID=sap; SID=sid"}, {"authorization", fmt::format("SAPISIDHASH {}_{}", seconds, hex)}};
  }

  // A sign-in without mistakes. The network appears twice, in the auth message and on the request
  // itself, and the public key is the browser's key_, not the one used for the handshake.
  authentication::SignInGaiaRequest SignIn() {
    authentication::SignInGaiaRequest req;
    auto* auth = req.mutable_authmessage();
    auth->set_requestid(base::UUID::NewRandom().String());
    auth->set_network("GDitto");
    *auth->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
    req.mutable_inner()->mutable_deviceid()->set_unknownint1(3);
    req.mutable_inner()->mutable_deviceid()->set_deviceid("messages-web-" + std::string(32, '0'));
    req.mutable_inner()->mutable_somedata()->set_somedata(key_.spki);
    req.set_network("GDitto");
    return req;
  }

  // Signs in and opens the not-logged-in stream.
  void SignInAndListen() {
    auto res = Send(sim_.Account(), "Registration/SignInGaia", SignIn(), true, CookieHeaders());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(pblite::Unmarshal(res->body, signIn_));
    device_ = signIn_.devicedata().devicewrapper().device();
    auto headers = FixedHeaders();
    for (auto& [name, value] : CookieHeaders()) headers.emplace(name, value);
    stream_ = std::make_unique<Stream>(sim_.Account(), ReceiveBody(signIn_.tokendata().tachyonauthtoken(), "GDitto"),
                                       headers);
    // Open before the phone is asked anything: the answers go only to open streams.
    (void)testsupport::Eventually([&] { return sim_.Get("/stream/open?session=" + device_.sourceid())["open"] != 0; });
  }

  // The defaults describe a correct ClientInit apart from the payload; other steps override what
  // differs. Every Step draws its own request id, by which Relay recognises the answer.
  struct Step {
    rpc::ActionType action = rpc::CREATE_GAIA_PAIRING_CLIENT_INIT;
    std::string requestID = base::UUID::NewRandom().String();
    std::string payload;
    std::int64_t ttl = kPairingTTL;
    rpc::MessageType type = rpc::GAIA_2;
  };

  // Sends one pairing step as the client's phone request; the answer's container, if one came.
  std::optional<authentication::GaiaPairingResponseContainer> Relay(const Step& step, bool await = true) {
    // The step is wrapped twice: its payload goes unencrypted into this RPC record, whose
    // serialized bytes become the message data of the outer request. No shared keys exist during
    // pairing that could encrypt it.
    rpc::OutgoingRPCData inner;
    inner.set_requestid(step.requestID);
    inner.set_action(step.action);
    inner.set_unencryptedprotodata(step.payload);
    rpc::OutgoingRPCMessage msg;
    msg.mutable_mobile()->set_userid(device_.userid());
    std::string lower = device_.sourceid();
    // The request addresses the phone with a lower-case source id, while device_ keeps the
    // spelling from sign-in for state lookups. The lambda takes an unsigned char because tolower
    // is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    msg.mutable_mobile()->set_sourceid(lower);
    msg.mutable_mobile()->set_network("GDitto");
    msg.mutable_data()->set_requestid(step.requestID);
    msg.mutable_data()->set_bugleroute(rpc::DataEvent);
    msg.mutable_data()->set_messagedata(inner.SerializeAsString());
    msg.mutable_data()->mutable_messagetypedata()->mutable_emptyarr();
    msg.mutable_data()->mutable_messagetypedata()->set_messagetype(step.type);
    // The same id as in the inner record and the message data; the three have to stay equal.
    msg.mutable_auth()->set_requestid(step.requestID);
    msg.mutable_auth()->set_tachyonauthtoken(signIn_.tokendata().tachyonauthtoken());
    *msg.mutable_auth()->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
    msg.set_ttl(step.ttl);
    // Picks the account's first device as the phone to pair with; /pair/state is later expected to
    // name the same registration id.
    msg.add_destregistrationids(account_["devices"][0]["reg_id"].get<std::string>());
    auto res = Send(sim_.Account(), "Messaging/SendMessage", msg, true, CookieHeaders());
    EXPECT_TRUE(res && res->status == 200);
    // For steps that get no answer, or whose answer does not matter. Waiting for one would cost
    // the full 10 s of Next.
    if (!await) return std::nullopt;
    // The answer carries the request's id as its session id, so other frames on the stream are
    // passed over, including late answers to earlier steps.
    auto frame = stream_->Next([&](const rpc::LongPollingPayload& f) {
      rpc::RPCMessageData data;
      return f.has_data() && data.ParseFromString(f.data().messagedata()) && data.sessionid() == step.requestID;
    });
    if (!frame) return std::nullopt;
    rpc::RPCMessageData data;
    data.ParseFromString(frame->data().messagedata());
    EXPECT_EQ(data.action(), step.action);
    // Pairing answers have to come in the unencrypted field, as the requests did.
    EXPECT_TRUE(data.encrypteddata().empty());
    authentication::GaiaPairingResponseContainer out;
    EXPECT_TRUE(out.ParseFromString(data.unencrypteddata()));
    return out;
  }

  // The client's two handshake frames, ClientFinished first for the commitment.
  void PrepareFrames() {
    // Built before ClientInit although it is sent after it, because ClientInit has to contain its
    // hash.
    ukey::Ukey2ClientFinished finished;
    finished.mutable_public_key()->set_type(ukey::EC_P256);
    // The coordinate is a signed big-endian number, so a zero byte in front keeps it positive when
    // its top bit is set. That makes 33 bytes.
    finished.mutable_public_key()->mutable_ec_p256_public_key()->set_x(std::string(1, '\0') + handshakeKey_.x);
    finished.mutable_public_key()->mutable_ec_p256_public_key()->set_y(std::string(1, '\0') + handshakeKey_.y);
    ukey::Ukey2Message finishFrame;
    finishFrame.set_message_type(ukey::Ukey2Message::CLIENT_FINISH);
    finishFrame.set_message_data(finished.SerializeAsString());
    // Kept as bytes: the commitment covers this complete outer frame, and the same bytes must be
    // sent later.
    finishPayload_ = finishFrame.SerializeAsString();
    ukey::Ukey2ClientInit init;
    init.set_version(1);
    // A constant value makes the frame repeatable: with the same handshake key, another call
    // yields the same bytes.
    init.set_random(std::string(32, 'r'));
    auto* commitment = init.add_cipher_commitments();
    commitment->set_handshake_cipher(ukey::P256_SHA512);
    // The commitment is SHA-512 over the whole ClientFinished frame, not just over the key inside
    // it. It ties the client to its key before it has seen the server's.
    commitment->set_commitment(Hash(EVP_sha512(), finishPayload_));
    init.set_next_protocol("AES_256_CBC-HMAC_SHA256");
    ukey::Ukey2Message initFrame;
    initFrame.set_message_type(ukey::Ukey2Message::CLIENT_INIT);
    initFrame.set_message_data(init.SerializeAsString());
    initPayload_ = initFrame.SerializeAsString();
  }

  std::string Container(const std::string& data, bool finish) {
    authentication::GaiaPairingRequestContainer c;
    c.set_pairingattemptid(attemptID_);
    *c.mutable_browserdetails() = quolink::quoproto::MakeBrowserDetails();
    c.set_starttimestamp(start_);
    c.set_data(data);
    if (finish) {
      c.set_privateapiconfirmation(std::string(quolink::kPrivateAPIConfirmation));
    } else {
      c.set_proposedverificationcodeversion(1);
      c.set_proposedkeyderivationversion(1);
    }
    return c.SerializeAsString();
  }

  // Starts the attempt named by attemptID_. To begin another one, a test assigns a new id first.
  std::optional<authentication::GaiaPairingResponseContainer> ClientInit() {
    PrepareFrames();
    Step step;
    step.payload = Container(initPayload_, false);
    return Relay(step);
  }

  // Takes the frame as an argument so that a test can also send one that does not match the
  // commitment.
  std::optional<authentication::GaiaPairingResponseContainer> ClientFinished(const std::string& frame) {
    Step step;
    step.action = rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED;
    step.type = rpc::BUGLE_MESSAGE;
    step.payload = Container(frame, true);
    return Relay(step);
  }

  nlohmann::json account_;
  ClientKey key_, handshakeKey_;
  authentication::SignInGaiaResponse signIn_;
  authentication::Device device_;
  std::unique_ptr<Stream> stream_;
  std::string attemptID_ = base::UUID::NewRandom().String();
  std::int64_t start_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string initPayload_, finishPayload_;
};

TEST_F(GaiaPairingTest, SignInListsTheAccountsPhonesAndRefusesOtherCookies) {
  SignInAndListen();
  const auto& data = signIn_.devicedata();
  ASSERT_EQ(data.unknownitems2_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(data.unknownitems2(i).destorsourceuuid(), account_["devices"][i]["reg_id"]);
    // The first two devices are reported with 1; the tablet, created with primary false, with 2.
    EXPECT_EQ(data.unknownitems2(i).unknownint4(), i < 2 ? 1 : 2);
  }
  // Presence records only for the phones with a last-seen time, in microseconds.
  ASSERT_EQ(data.unknownitems3_size(), 2);
  // The account was created with milliseconds, so 1700000000000 there has to come back as
  // 1700000000000000.
  EXPECT_EQ(data.unknownitems3(0).unknowntimestampmicroseconds(),
            account_["devices"][0]["last_seen_ms"].get<std::int64_t>() * 1000);
  EXPECT_EQ(data.unknownitems3(0).item8().unknowntimestamp(), 5u);
  EXPECT_FALSE(signIn_.tokendata().tachyonauthtoken().empty());
  EXPECT_EQ(device_.network(), "GDitto");
  EXPECT_TRUE(sim_.Findings().empty()) << sim_.Findings().dump();

  // The SAPISID differs from the account's and no authorization header is sent. The sign-in is
  // refused with 401 and also recorded as a finding.
  auto res = Send(sim_.Account(), "Registration/SignInGaia", SignIn(), true, {{"cookie", "SAPISID=other; SID=sid"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(AnyContains(Findings("Registration/SignInGaia"), "cookies are not the Google account's"));
}

// The ordering hash of key-derivation version 1, written independently of the simulator's.
std::int32_t OrderHash(const std::string& key) {
  // Starts at 1 and computes 31 * h + byte for each byte, as Java's Arrays.hashCode does for a
  // byte array. The bytes 01 ff give 31 + 1 = 32, then 31 * 32 - 1 = 991; an empty key gives 1.
  std::int64_t h = 1;
  for (char c : key) {
    // Bytes count as signed whatever the platform's char is. h is 64 bits wide but holds a wrapped
    // 32-bit value, so the multiplication cannot overflow.
    h = 31 * h + static_cast<signed char>(c);
    h = static_cast<std::int32_t>(static_cast<std::uint32_t>(h & 0xffffffff));  // wrap to 32 bits
  }
  return static_cast<std::int32_t>(h);
}

class HandshakeVersionsTest : public GaiaPairingTest, public ::testing::WithParamInterface<int> {};

TEST_P(HandshakeVersionsTest, ServerInitAnswersAndTheHandshakeDerivesTheSameKeys) {
  // One version for both choices: the emoji table (305 or 308 entries) and the key derivation.
  const int version = GetParam();
  sim_.Post("/gaia/behaviour", {{"verification_version", version}, {"key_derivation_version", version}});
  SignInAndListen();
  auto init = ClientInit();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->confirmedverificationcodeversion(), version);
  EXPECT_EQ(init->confirmedkeyderivationversion(), version);
  ukey::Ukey2Message outer;
  ASSERT_TRUE(outer.ParseFromString(init->data()));
  EXPECT_EQ(outer.message_type(), ukey::Ukey2Message::SERVER_INIT);
  ukey::Ukey2ServerInit serverInit;
  ASSERT_TRUE(serverInit.ParseFromString(outer.message_data()));
  EXPECT_EQ(serverInit.version(), 1);
  EXPECT_EQ(serverInit.handshake_cipher(), ukey::P256_SHA512);
  EXPECT_EQ(serverInit.random().size(), 32u);
  const auto& point = serverInit.public_key().ec_p256_public_key();
  EXPECT_EQ(serverInit.public_key().type(), ukey::EC_P256);
  ASSERT_EQ(point.x().size(), 33u);
  ASSERT_EQ(point.y().size(), 33u);
  EXPECT_EQ(point.x()[0], '\0');

  auto done = ClientFinished(finishPayload_);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->finisherrortype(), 0);

  // The client half, computed here: K, the auth string and the next key, the emoji index, the keys.
  std::string k = Hash(EVP_sha256(), handshakeKey_.Shared("\x04" + point.x().substr(1) + point.y().substr(1)));
  std::string info = initPayload_ + init->data();
  std::string auth = HKDF(k, "UKEY2 v1 auth", info);
  std::string next = HKDF(k, "UKEY2 v1 next", info);
  std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(auth[0])) << 24) |
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(auth[1])) << 16) |
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(auth[2])) << 8) |
                    static_cast<unsigned char>(auth[3]);
  auto emoji = sim_.Get("/gaia/emoji");
  EXPECT_EQ(emoji["index"], n % (version == 0 ? 305 : 308));
  EXPECT_EQ(emoji["version"], version);

  auto state = sim_.Get("/pair/state")[device_.sourceid()];
  EXPECT_EQ(state["state"], "paired");
  EXPECT_EQ(state["pairing_id"], attemptID_);
  EXPECT_EQ(state["dest_reg_id"], account_["devices"][0]["reg_id"]);
  std::string kc = HKDF(next, quolink::UKEY2D2DSalt, "client");
  std::string ks = HKDF(next, quolink::UKEY2D2DSalt, "server");
  std::string aes = kc, hmac = ks;
  if (version == 1) {
    std::string m =
        Hash(EVP_sha256(), std::string(quolink::UKEY2D2DSalt) + (OrderHash(kc) < OrderHash(ks) ? kc + ks : ks + kc));
    aes = HKDF(m, quolink::kKeyDerivationV1AESSalt, quolink::kKeyDerivationV1AESInfo);
    hmac = HKDF(m, quolink::kKeyDerivationV1HMACSalt, quolink::kKeyDerivationV1HMACInfo);
  }
  EXPECT_EQ(state["aes_key_b64"], base::Base64Encode(aes));
  EXPECT_EQ(state["hmac_key_b64"], base::Base64Encode(hmac));
  EXPECT_TRUE(sim_.Findings().empty()) << sim_.Findings().dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, HandshakeVersionsTest, ::testing::Values(0, 1));

TEST_F(GaiaPairingTest, ServerInitCoordinateFormsAndFaults) {
  SignInAndListen();
  struct Case {
    nlohmann::json behaviour;
    std::function<bool(const ukey::Ukey2Message&, const ukey::Ukey2ServerInit&)> holds;
  };
  auto key = [](const ukey::Ukey2ServerInit& s) -> const ukey::EcP256PublicKey& {
    return s.public_key().ec_p256_public_key();
  };
  const std::vector<Case> cases = {
      {{{"coordinates", "plain"}}, [&](auto&, auto& s) { return key(s).x().size() == 32 && key(s).y().size() == 32; }},
      {{{"coordinates", "short"}}, [&](auto&, auto& s) { return key(s).x().size() == 31 && key(s).y().size() == 32; }},
      {{{"coordinates", "minimal"}},
       [&](auto&, auto& s) {
         // Shortest signed form: 33 bytes only to keep a set top bit positive.
         const auto& x = key(s).x();
         return x.size() == 33 ? x[0] == '\0' && (static_cast<unsigned char>(x[1]) & 0x80) != 0
                               : x.size() <= 32 && (static_cast<unsigned char>(x[0]) & 0x80) == 0;
       }},
      {{{"server_init_fault", "version"}}, [](auto&, auto& s) { return s.version() == 2; }},
      {{{"server_init_fault", "cipher"}},
       [](auto&, auto& s) { return s.handshake_cipher() == ukey::CURVE25519_SHA512; }},
      {{{"server_init_fault", "random"}}, [](auto&, auto& s) { return s.random().size() == 16; }},
      {{{"server_init_fault", "x_prefix"}},
       [&](auto&, auto& s) { return key(s).x().size() == 33 && key(s).x()[0] == 1; }},
      {{{"server_init_fault", "y_prefix"}},
       [&](auto&, auto& s) { return key(s).y().size() == 33 && key(s).y()[0] == 1; }},
      {{{"server_init_fault", "coordinate_size"}}, [&](auto&, auto& s) { return key(s).x().size() == 34; }},
      {{{"server_init_fault", "message_type"}},
       [](auto& m, auto&) { return m.message_type() == ukey::Ukey2Message::CLIENT_INIT; }},
  };
  for (const auto& c : cases) {
    sim_.Post("/gaia/behaviour", c.behaviour);
    attemptID_ = base::UUID::NewRandom().String();
    auto init = ClientInit();
    ASSERT_TRUE(init) << c.behaviour.dump();
    ukey::Ukey2Message outer;
    ukey::Ukey2ServerInit serverInit;
    ASSERT_TRUE(outer.ParseFromString(init->data()));
    ASSERT_TRUE(serverInit.ParseFromString(outer.message_data()));
    EXPECT_TRUE(c.holds(outer, serverInit)) << c.behaviour.dump();
  }
  EXPECT_THAT(ControlError("/gaia/behaviour", {{"finish", "NO_SUCH_CODE"}}),
              ::testing::HasSubstr("GaiaPairingErrorCode"));
}

TEST_F(GaiaPairingTest, AClientFinishedOutsideTheCommitmentFailsTheHandshake) {
  SignInAndListen();
  ASSERT_TRUE(ClientInit());
  // A valid key, but not the one committed to. The frame below is well formed, so the hash
  // mismatch is the reason for the refusal.
  ClientKey other;
  ukey::Ukey2ClientFinished finished;
  finished.mutable_public_key()->set_type(ukey::EC_P256);
  finished.mutable_public_key()->mutable_ec_p256_public_key()->set_x(std::string(1, '\0') + other.x);
  finished.mutable_public_key()->mutable_ec_p256_public_key()->set_y(std::string(1, '\0') + other.y);
  ukey::Ukey2Message frame;
  frame.set_message_type(ukey::Ukey2Message::CLIENT_FINISH);
  frame.set_message_data(finished.SerializeAsString());
  auto done = ClientFinished(frame.SerializeAsString());
  ASSERT_TRUE(done);
  EXPECT_NE(done->finisherrortype(), 0);
  EXPECT_EQ(done->finisherrorcode(), authentication::UKEY2_HANDSHAKE_ERROR);
  EXPECT_TRUE(AnyContains(Findings("Messaging/SendMessage"), "does not match the ClientInit's commitment"));
  // The failed handshake must not pair anything; the session is still merely signed in.
  EXPECT_EQ(sim_.Get("/pair/state")[device_.sourceid()]["state"], "signed_in");
}

TEST_F(GaiaPairingTest, ChosenFinishErrorAndUnansweredClientInit) {
  sim_.Post("/gaia/behaviour", {{"finish", "USER_DENIED_VERIFICATION_NOT_ME"}});
  SignInAndListen();
  ASSERT_TRUE(ClientInit());
  auto done = ClientFinished(finishPayload_);
  ASSERT_TRUE(done);
  // The phone refuses with the code chosen above, although the client's frame matches its
  // commitment.
  EXPECT_EQ(done->finisherrortype(), 1);
  EXPECT_EQ(done->finisherrorcode(), authentication::USER_DENIED_VERIFICATION_NOT_ME);
  // The emoji is available despite the refusal, as the user compares it before denying.
  EXPECT_TRUE(sim_.Get("/gaia/emoji").contains("emoji"));

  // A ClientInit the phone never answers, then the client's cancel naming the attempt.
  sim_.Post("/gaia/behaviour", {{"server_init", "never"}});
  attemptID_ = base::UUID::NewRandom().String();
  PrepareFrames();
  Step init;
  init.payload = Container(initPayload_, false);
  // No answer is awaited, since the phone was just told never to give one.
  Relay(init, false);
  Step cancel;
  cancel.action = rpc::CANCEL_GAIA_PAIRING;
  // A cancel has no payload that could name the attempt, so its request id does so instead.
  cancel.requestID = attemptID_;
  Relay(cancel, false);
  auto attempts = sim_.Get("/pair/state")[device_.sourceid()]["attempts"];
  // The denied attempt comes first and the unanswered one second, both under the same sign-in.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1]["state"], "init_unanswered");
  EXPECT_EQ(attempts[1]["cancelled"], true);
  // Neither the denial, the silence nor the cancel is a client mistake, so nothing may be
  // recorded.
  EXPECT_TRUE(sim_.Findings().empty()) << sim_.Findings().dump();
}

TEST_F(GaiaPairingTest, PairingStepsThatDifferAreFindings) {
  sim_.Post("/gaia/behaviour", {{"server_init", "never"}});
  SignInAndListen();
  PrepareFrames();
  struct Case {
    std::string name;
    std::function<void(Step&)> tweak;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"token's TTL", [](Step& s) { s.ttl = 86400000000; }, "TTL 86400000000, expected 300000000"},
      {"message type", [](Step& s) { s.type = rpc::BUGLE_MESSAGE; }, "messageType 2"},
      {"versions", [this](Step& s) { s.payload = Container(initPayload_, true); }, "proposed versions"},
      {"start in microseconds",
       [this](Step& s) {
         authentication::GaiaPairingRequestContainer c;
         c.ParseFromString(Container(initPayload_, false));
         c.set_starttimestamp(start_ * 1000);
         s.payload = c.SerializeAsString();
       },
       "startTimestamp"},
      {"cancel id",
       [](Step& s) {
         s.action = rpc::CANCEL_GAIA_PAIRING;
         s.payload.clear();
       },
       "request id is not the pairing attempt's id"},
      {"finish without init",
       [this](Step& s) {
         s.action = rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED;
         s.type = rpc::BUGLE_MESSAGE;
         authentication::GaiaPairingRequestContainer c;
         c.ParseFromString(Container(finishPayload_, true));
         c.set_pairingattemptid(base::UUID::NewRandom().String());
         s.payload = c.SerializeAsString();
       },
       "not the attempt of the last ClientInit"},
  };
  for (const auto& c : cases) {
    sim_.Post("/reset");
    Step step;
    step.payload = Container(initPayload_, false);
    c.tweak(step);
    Relay(step, false);
    EXPECT_TRUE(AnyContains(Findings("Messaging/SendMessage"), c.problem)) << c.name << ": " << sim_.Findings().dump();
  }
}

}  // namespace
