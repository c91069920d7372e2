// QR-code pairing, revocation and unpairing of every kind of session, against the simulator.
//
// The simulated service answers the registration, the simulated phone scans the QR text and sends the
// pair events; only the pair-callback case still plays a "paired" event for an already paired session.
#include <gtest/gtest.h>

#include <future>

#include "client_test_peer.h"
#include "crypto/p256.h"
#include "eventually.h"
#include "held_answer.h"
#include "phone_fixture.h"
#include "quolink/pair/qr_pairing.h"
#include "quoproto/events.pb.h"

namespace quolink::testing {
namespace {

std::string Bytes2Str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

class PairingTest : public OperationsTest {
 protected:
  // The requests the service received on `path`, bodies decoded as binary T.
  template <class T>
  std::vector<T> Received(std::string_view path) {
    std::vector<T> out;
    for (const auto& r : sim_->Requests()) {
      if (r["path"] != std::string(path)) continue;
      auto body = base::Base64Decode(r["body_b64"].get<std::string>());
      EXPECT_TRUE(body);
      T rec;
      EXPECT_TRUE(rec.ParseFromString(Bytes2Str(*body)));
      out.push_back(std::move(rec));
    }
    return out;
  }
  template <class E>
  std::optional<E> Last() {
    std::lock_guard lock(eventsMu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (const auto* e = std::get_if<E>(&*it)) return *e;
    }
    return std::nullopt;
  }
  bool StreamOpen() { return sim_->Get("/stream/open")["open"].get<int>() > 0; }
  // A fresh session: its own payload keys and refresh key, nothing registered yet, its events recorded.
  void FreshSession() { UseClient(NewAuthData()); }
};

TEST_F(PairingTest, QRPairingReachesALoggedInSessionThatWorks) {
  FreshSession();

  auto qr = client_->StartLogin(ctx_);
  ASSERT_TRUE(qr) << qr.error().message();
  EXPECT_FALSE(auth_->Token().TachyonAuthToken.empty());

  // The registration: network "Bugle", no token, the refresh key's public half in PKIX form.
  auto regs = Received<authentication::AuthenticationContainer>(kRegisterPhoneRelayPath);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].authmessage().network(), "Bugle");
  EXPECT_TRUE(regs[0].authmessage().tachyonauthtoken().empty());
  const auto& der = regs[0].keydata().ecdsakeys().encryptedkeys();
  auto pub = crypto::PublicKey::FromPKIX(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  ASSERT_TRUE(pub);
  base::Bytes point = pub->Uncompressed();
  EXPECT_EQ(base::Bytes(point.begin() + 1, point.begin() + 33), base::Bytes(auth_->RefreshKey()->X));
  EXPECT_EQ(base::Bytes(point.begin() + 33, point.end()), base::Bytes(auth_->RefreshKey()->Y));

  // The phone scans the code shown to the user; it learns the keys from the text alone and sends
  // "paired" on the waiting not-logged-in stream.
  ASSERT_TRUE(testsupport::Eventually([&] { return StreamOpen(); }));
  const std::string browser = sim_->Post("/pair/scan", {{"qr", *qr}})["browser_source_id"];
  ASSERT_TRUE(testsupport::Eventually([&] { return Count<events::PairSuccessful>() == 1; }));
  const auto pairedAt = clock_.Now();
  const auto phone = sim_->Get("/pair/state")[browser];
  EXPECT_EQ(phone["kind"], "qr");
  EXPECT_EQ(phone["state"], "paired");
  auto success = Last<events::PairSuccessful>();
  EXPECT_EQ(success->PhoneID, phone["mobile_source_id"].get<std::string>());
  ASSERT_TRUE(success->QRData.has_value());
  EXPECT_EQ(success->QRData->browser().sourceid(), browser);
  EXPECT_EQ(auth_->Mobile()->sourceid(), phone["mobile_source_id"].get<std::string>());
  EXPECT_EQ(auth_->Browser()->sourceid(), browser);
  EXPECT_EQ(base::Base64Encode(auth_->RequestCrypto()->AESKey.Span()), phone["aes_key_b64"].get<std::string>());
  EXPECT_EQ(base::Base64Encode(auth_->RequestCrypto()->HMACKey.Span()), phone["hmac_key_b64"].get<std::string>());

  // The reconnect waits 2 s on the test clock, then the client is logged in, activates, and works.
  const std::int64_t listenBefore = ClientTestPeer::listenID(*client_);
  Activate([] { return base::Ok(); }, /*expectCheck=*/false);
  EXPECT_GE(clock_.Now() - pairedAt, 2s);
  EXPECT_GT(ClientTestPeer::listenID(*client_), listenBefore);
  EXPECT_TRUE(client_->IsLoggedIn());
  ASSERT_NO_FATAL_FAILURE(ExpectSessionWorks());
}

// The stream that carries "paired" is cut inside it: the client drops the partial event, opens the
// stream again at once with its registration token, and the service hands it the event there. The
// client then pairs once, as if nothing had happened.
TEST_F(PairingTest, APairedEventCutOffWithItsStreamArrivesOnTheNextOne) {
  FreshSession();
  auto qr = client_->StartLogin(ctx_);
  ASSERT_TRUE(qr) << qr.error().message();
  ASSERT_TRUE(testsupport::Eventually([&] { return StreamOpen(); }));
  auto streams = [&] {
    std::size_t n = 0;
    for (const auto& r : sim_->Requests()) n += r["path"] == std::string(kReceiveMessagesPath);
    return n;
  };
  const std::size_t streamsBefore = streams();

  // More than the opening and the startup ack, less than the paired event: wherever the open stream
  // has got to, the cut falls inside the event.
  sim_->Post("/stream/cut", {{"at_byte", 60}});
  const std::string browser = sim_->Post("/pair/scan", {{"qr", *qr}})["browser_source_id"];
  ASSERT_TRUE(testsupport::Eventually([&] { return Count<events::PairSuccessful>() == 1; }));
  EXPECT_GT(streams(), streamsBefore);
  EXPECT_EQ(auth_->Browser()->sourceid(), browser);
  EXPECT_EQ(auth_->Mobile()->sourceid(), sim_->Get("/pair/state")[browser]["mobile_source_id"].get<std::string>());

  // Logged in with the paired token, the client is not told about the pairing a second time.
  Activate([] { return base::Ok(); }, /*expectCheck=*/false);
  ASSERT_NO_FATAL_FAILURE(ExpectSessionWorks());
  EXPECT_EQ(Count<events::PairSuccessful>(), 1);
}

// A service that takes the registration and never answers holds the pairing only until the
// registration's own deadline on the client's clock.
TEST_F(PairingTest, ARegistrationThatIsNeverAnsweredEndsAtItsDeadline) {
  client_.reset();
  auth_ = NewAuthData();
  client_ = std::make_unique<Client>(auth_, std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock_);
  sim_->Fault({{"path", std::string(kRegisterPhoneRelayPath)}, {"hold", true}});

  auto login = std::async(std::launch::async, [&] { return client_->StartLogin(ctx_); });
  ReleaseHeldAnswers release{*sim_};
  ASSERT_TRUE(HoldsAnswers(*sim_));
  ASSERT_TRUE(EndsAtItsDeadline(clock_, login, pair::kRelayRequestTimeout));
  auto qr = login.get();
  ASSERT_FALSE(qr);
  EXPECT_TRUE(qr.error().Is(base::ErrDeadlineExceeded)) << qr.error().message();
  EXPECT_TRUE(auth_->Token().TachyonAuthToken.empty()) << "nothing of an answer was stored";
}

TEST_F(PairingTest, RevocationOnAConnectedSessionReachesTheHost) {
  ConnectAndActivate();
  const std::string browserBefore = auth_->Browser()->sourceid();
  sim_->Post("/pair/revoke", {{"session", browserSourceID_}});
  ASSERT_TRUE(testsupport::Eventually([&] { return Count<authentication::RevokePairData>() == 1; }));
  EXPECT_EQ(Last<authentication::RevokePairData>()->revokeddevice().sourceid(), browserSourceID_);
  EXPECT_EQ(sim_->Get("/pair/state")[browserSourceID_]["state"], "revoked");
  EXPECT_EQ(auth_->Browser()->sourceid(), browserBefore);
  EXPECT_TRUE(client_->IsLoggedIn());
}

TEST_F(PairingTest, PairCallbackTakesThePairedEventInsteadOfTheHost) {
  std::mutex mu;
  std::optional<std::string> calledWith;
  client_->SetPairCallback([&](const authentication::PairedData& d) {
    std::lock_guard lock(mu);
    calledWith = d.mobile().sourceid();
  });
  ConnectAndActivate();
  ::events::RPCPairData paired;
  paired.mutable_paired()->mutable_mobile()->set_sourceid("other-phone");
  *paired.mutable_paired()->mutable_browser() = *auth_->Browser();
  paired.mutable_paired()->mutable_tokendata()->set_tachyonauthtoken(
      std::string(auth_->Token().TachyonAuthToken.View()));
  PushFrame(rpc::PairEvent, paired);
  // A revocation behind it on the same stream: once it arrived, the paired event was handled.
  ::events::RPCPairData marker;
  marker.mutable_revoked();
  PushFrame(rpc::PairEvent, marker);
  ASSERT_TRUE(testsupport::Eventually([&] { return Count<authentication::RevokePairData>() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calledWith, "other-phone");
  }
  EXPECT_EQ(Count<events::PairSuccessful>(), 0u);
  EXPECT_EQ(auth_->Mobile()->sourceid(), "other-phone");
}

TEST_F(PairingTest, UnpairRoutesEveryKindOfSession) {
  // GaiaUnpair is a message to the phone, RelayRevoke a request to the service, and Nothing means
  // that neither is sent.
  enum class Expect { GaiaUnpair, Nothing, RelayRevoke };
  struct Case {
    const char* name;
    const char* kind;
    // Applied after provisioning, by overwriting the pairing id with a default UUID.
    bool dropPairingID;
    bool dropCookies;
    Expect expect;
  } cases[] = {
      {"QR-code session", "qr", false, false, Expect::GaiaUnpair},
      {"Google-account session", "google", false, false, Expect::GaiaUnpair},
      {"Google-account session without pairing id", "google", true, false, Expect::Nothing},
      {"Google-account session without cookies", "google", false, true, Expect::RelayRevoke},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's traffic, so that the counts of unpair and revoke requests below
    // belong to this case.
    sim_->Post("/reset");
    nlohmann::json request = {{"kind", c.kind}};
    // The QR case asks for no cookies, yet the assertion below expects its session to hold some as
    // well. The case with dropCookies is the one expected to have none.
    if (std::string(c.kind) == "google" && !c.dropCookies) {
      request["cookies"] = {{"SAPISID", "sapisid"}, {"SID", "sid"}};
    }
    Provision(request);
    if (c.dropPairingID) auth_->SetPairingID(base::UUID{});
    ASSERT_EQ(auth_->HasCookies(), !c.dropCookies);
    // Read before Unpair, so the comparison does not depend on what Unpair does to the stored id.
    const base::UUID pairingID = auth_->PairingID();
    auto st = client_->Unpair(ctx_);
    // Success is expected in each case, including the one where nothing is sent.
    ASSERT_TRUE(st) << st.error().message();

    auto unpairs = Sent(rpc::UNPAIR_GAIA_PAIRING);
    auto revokes = Received<authentication::RevokeRelayPairingRequest>(kRevokeRelayPairingPath);
    switch (c.expect) {
      case Expect::GaiaUnpair: {
        ASSERT_EQ(unpairs.size(), 1u);
        EXPECT_TRUE(revokes.empty());
        authentication::RevokeGaiaPairingRequest payload;
        ASSERT_TRUE(payload.ParseFromString(unpairs[0].payload));
        EXPECT_EQ(payload.pairingattemptid(), pairingID.String());
        // A QR session has the all-zero pairing id and still sends the message, while a Google
        // session with a default id sends nothing. The id alone therefore does not decide the
        // route.
        if (std::string(c.kind) == "qr") {
          EXPECT_EQ(payload.pairingattemptid(), "00000000-0000-0000-0000-000000000000");
        }
        EXPECT_EQ(sim_->Get("/pair/state")[browserSourceID_]["unpaired_by"],
                  nlohmann::json::array({"UNPAIR_GAIA_PAIRING"}));
        break;
      }
      case Expect::Nothing:
        EXPECT_TRUE(unpairs.empty());
        EXPECT_TRUE(revokes.empty());
        break;
      case Expect::RelayRevoke:
        EXPECT_TRUE(unpairs.empty());
        ASSERT_EQ(revokes.size(), 1u);
        EXPECT_EQ(revokes[0].authmessage().tachyonauthtoken(), auth_->Token().TachyonAuthToken.View());
        // Unlike the registration, which names the network "Bugle", this request leaves the field
        // empty.
        EXPECT_TRUE(revokes[0].authmessage().network().empty());
        EXPECT_EQ(revokes[0].browser().sourceid(), auth_->Browser()->sourceid());
        EXPECT_EQ(sim_->Get("/pair/state")[browserSourceID_]["unpaired_by"],
                  nlohmann::json::array({"RevokeRelayPairing"}));
        break;
    }
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }
}

TEST_F(PairingTest, UnpairBugleOnANeverPairedSessionSendsNothing) {
  auto fresh = NewAuthData();
  Client unpaired(fresh, std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock_);
  auto r = unpaired.UnpairBugle();
  ASSERT_TRUE(r) << r.error().message();
  // Success with an empty optional is how UnpairBugle says that there was nothing to unpair.
  EXPECT_FALSE(r->has_value());
  // This looks at the whole request log, so it also relies on the fixture having sent nothing
  // before the test body.
  EXPECT_TRUE(sim_->Requests().empty());
}

}  // namespace
}  // namespace quolink::testing
