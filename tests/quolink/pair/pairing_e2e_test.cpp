// QR-code pairing, revocation and unpairing of every kind of session, against the simulator.
//
// The simulated service answers the registration through a canned answer and the test plays the
// phone's "paired" event on the receive stream, until the simulator scans QR codes itself.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "phone_fixture.h"
#include "quolink/crypto/p256.h"
#include "quolink/quoproto/events.pb.h"

namespace quolink::testing {
namespace {

std::string Bytes2Str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Puts one frame of `route` carrying `data` on every open receive stream.
void PushRouteFrame(SimProcess& sim, rpc::BugleRoute route, const google::protobuf::Message& data) {
  rpc::LongPollingPayload payload;
  auto* msg = payload.mutable_data();
  msg->set_responseid(base::UUID::NewRandom().String());
  msg->set_bugleroute(route);
  msg->set_messagedata(data.SerializeAsString());
  auto frame = pblite::Marshal(payload);
  ASSERT_TRUE(frame);
  sim.Post("/stream/push", {{"frame", *frame}});
}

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
};

TEST_F(PairingTest, QRPairingReachesALoggedInSessionThatWorks) {
  // The session the phone will know after the scan: its keys, token and device records.
  const auto known = auth_;
  const auto token = base::Base64Decode(SimToken());
  ASSERT_TRUE(token);

  auto fresh = NewAuthData();
  fresh->SetRequestCrypto(known->RequestCrypto());
  fresh->SetRefreshKey(known->RefreshKey());
  client_.reset();
  auth_ = fresh;
  client_ = std::make_unique<Client>(auth_, std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock_);
  client_->SetEventHandler([this](const events::Event& ev) {
    std::lock_guard lock(eventsMu_);
    events_.push_back(ev);
  });

  authentication::RegisterPhoneRelayResponse registered;
  registered.set_pairingkey("pairing-key-bytes");
  registered.mutable_authkeydata()->set_tachyonauthtoken("pre-pair-token");
  registered.mutable_authkeydata()->set_ttl(3600000000);
  sim_->Fault({{"path", std::string(kRegisterPhoneRelayPath)}, {"count", 1}, {"status", 200},
               {"content_type", "application/x-protobuf"},
               {"body_b64", base::Base64Encode(registered.SerializeAsString())}});

  auto qr = client_->StartLogin(ctx_);
  ASSERT_TRUE(qr) << qr.error().message();
  EXPECT_EQ(auth_->Token().TachyonAuthToken, "pre-pair-token");
  EXPECT_EQ(auth_->Token().TachyonTTL, 3600000000);

  // The QR text carries the pairing key and both payload keys.
  const std::string prefix = "https://support.google.com/messages/?p=web_computer#?c=";
  ASSERT_EQ(qr->rfind(prefix, 0), 0u);
  const std::string b64 = qr->substr(prefix.size());
  std::string raw(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  raw.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(b64.begin(), b64.end(), '=')));
  authentication::URLData url;
  ASSERT_TRUE(url.ParseFromString(raw));
  EXPECT_EQ(url.pairingkey(), "pairing-key-bytes");
  EXPECT_EQ(url.aeskey(), Bytes2Str(known->RequestCrypto()->AESKey));
  EXPECT_EQ(url.hmackey(), Bytes2Str(known->RequestCrypto()->HMACKey));

  // The registration: network "Bugle", no token, the refresh key's public half in PKIX form.
  auto regs = Received<authentication::AuthenticationContainer>(kRegisterPhoneRelayPath);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].authmessage().network(), "Bugle");
  EXPECT_TRUE(regs[0].authmessage().tachyonauthtoken().empty());
  EXPECT_EQ(regs[0].keydata().ecdsakeys().field1(), 2);
  const auto& der = regs[0].keydata().ecdsakeys().encryptedkeys();
  auto pub = crypto::PublicKey::FromPKIX(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  ASSERT_TRUE(pub);
  base::Bytes point = pub->Uncompressed();
  EXPECT_EQ(base::Bytes(point.begin() + 1, point.begin() + 33), base::Bytes(known->RefreshKey()->X));
  EXPECT_EQ(base::Bytes(point.begin() + 33, point.end()), base::Bytes(known->RefreshKey()->Y));

  // The phone scanned: the service sends "paired" on the waiting stream.
  ASSERT_TRUE(Eventually([&] { return StreamOpen(); }));
  ::events::RPCPairData paired;
  *paired.mutable_paired()->mutable_mobile() = *known->Mobile();
  *paired.mutable_paired()->mutable_browser() = *known->Browser();
  paired.mutable_paired()->mutable_tokendata()->set_tachyonauthtoken(Bytes2Str(*token));
  paired.mutable_paired()->mutable_tokendata()->set_ttl(86400000000);
  PushRouteFrame(*sim_, rpc::PairEvent, paired);

  ASSERT_TRUE(Eventually([&] { return Count<events::PairSuccessful>() == 1; }));
  auto success = Last<events::PairSuccessful>();
  EXPECT_EQ(success->PhoneID, known->Mobile()->sourceid());
  ASSERT_TRUE(success->QRData.has_value());
  EXPECT_EQ(success->QRData->browser().sourceid(), known->Browser()->sourceid());
  EXPECT_EQ(auth_->Mobile()->sourceid(), known->Mobile()->sourceid());
  EXPECT_EQ(auth_->Browser()->sourceid(), known->Browser()->sourceid());
  EXPECT_EQ(auth_->Token().TachyonAuthToken, Bytes2Str(*token));

  // 2 s later on the test clock the client reconnects logged in, activates, and works.
  const std::int64_t listenBefore = client_->listenID();
  Activate([] { return base::Ok(); }, /*expectCheck=*/false);
  EXPECT_GT(client_->listenID(), listenBefore);
  EXPECT_TRUE(client_->IsLoggedIn());
  client::ListConversationsRequest list;
  list.set_count(5);
  list.set_folder(client::ListConversationsRequest::INBOX);
  auto listed = client_->ListConversations(ctx_, list);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_GT(listed->conversations_size(), 0);
}

TEST_F(PairingTest, RevocationOnAConnectedSessionReachesTheHost) {
  ConnectAndActivate();
  const std::string browserBefore = auth_->Browser()->sourceid();
  ::events::RPCPairData revoked;
  revoked.mutable_revoked()->mutable_revokeddevice()->set_sourceid("revoked-device");
  PushRouteFrame(*sim_, rpc::PairEvent, revoked);
  ASSERT_TRUE(Eventually([&] { return Count<authentication::RevokePairData>() == 1; }));
  EXPECT_EQ(Last<authentication::RevokePairData>()->revokeddevice().sourceid(), "revoked-device");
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
  paired.mutable_paired()->mutable_tokendata()->set_tachyonauthtoken(auth_->Token().TachyonAuthToken);
  PushRouteFrame(*sim_, rpc::PairEvent, paired);
  // A revocation behind it on the same stream: once it arrived, the paired event was handled.
  ::events::RPCPairData marker;
  marker.mutable_revoked();
  PushRouteFrame(*sim_, rpc::PairEvent, marker);
  ASSERT_TRUE(Eventually([&] { return Count<authentication::RevokePairData>() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calledWith, "other-phone");
  }
  EXPECT_EQ(Count<events::PairSuccessful>(), 0u);
  EXPECT_EQ(auth_->Mobile()->sourceid(), "other-phone");
}

TEST_F(PairingTest, UnpairRoutesEveryKindOfSession) {
  enum class Expect { GaiaUnpair, Nothing, RelayRevoke };
  struct Case {
    const char* name;
    const char* kind;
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
    sim_->Post("/reset");
    nlohmann::json request = {{"kind", c.kind}};
    if (std::string(c.kind) == "google" && !c.dropCookies) {
      request["cookies"] = {{"SAPISID", "sapisid"}, {"SID", "sid"}};
    }
    Provision(request);
    if (c.dropPairingID) auth_->SetPairingID(base::UUID{});
    ASSERT_EQ(auth_->HasCookies(), !c.dropCookies);
    const base::UUID pairingID = auth_->PairingID();
    sim_->Fault({{"path", std::string(kRevokeRelayPairingPath)}, {"count", 1}, {"status", 200},
                 {"content_type", "application/x-protobuf"}, {"body_b64", ""}});

    auto st = client_->Unpair(ctx_);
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
        if (std::string(c.kind) == "qr") {
          EXPECT_EQ(payload.pairingattemptid(), "00000000-0000-0000-0000-000000000000");
        }
        break;
      }
      case Expect::Nothing:
        EXPECT_TRUE(unpairs.empty());
        EXPECT_TRUE(revokes.empty());
        break;
      case Expect::RelayRevoke:
        EXPECT_TRUE(unpairs.empty());
        ASSERT_EQ(revokes.size(), 1u);
        EXPECT_EQ(revokes[0].authmessage().tachyonauthtoken(), auth_->Token().TachyonAuthToken);
        EXPECT_TRUE(revokes[0].authmessage().network().empty());
        EXPECT_EQ(revokes[0].browser().sourceid(), auth_->Browser()->sourceid());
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
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(sim_->Requests().empty());
}

}  // namespace
}  // namespace quolink::testing
