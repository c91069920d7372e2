// Google-account pairing against the simulated phone: the handshake for every version pair, the
// emoji both sides show, and a session the phone opens with the derived keys.
#include <gtest/gtest.h>

#include <future>

#include "phone_fixture.h"
#include "quolink/pair_google/errors.h"

namespace quolink::testing {
namespace {

class GaiaPairingTest : public OperationsTest {
 protected:
  const nlohmann::json cookies_ = {{"SAPISID", "sapisid-value"}, {"SID", "sid-value"}};

  // A client on a fresh session holding only the account's cookies.
  void FreshGoogleClient() {
    client_.reset();
    auth_ = NewAuthData();
    auth_->SetCookies(CookieMap{{"SAPISID", "sapisid-value"}, {"SID", "sid-value"}});
    client_ = std::make_unique<Client>(auth_, std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock_);
    client_->SetEventHandler([this](const events::Event& ev) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(ev);
    });
  }
  std::int64_t NowMs(std::chrono::hours ago) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((clock_.Now() - ago).time_since_epoch()).count();
  }
};

TEST_F(GaiaPairingTest, EveryVersionPairEndsInASessionThePhoneOpens) {
  for (int verification : {0, 1}) {
    for (int derivation : {0, 1}) {
      SCOPED_TRACE(fmt::format("verification {} derivation {}", verification, derivation));
      sim_->Post("/reset");
      sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
      sim_->Post("/gaia/behaviour", {{"verification_version", verification}, {"key_derivation_version", derivation}});
      FreshGoogleClient();

      std::string shown;
      auto st = client_->DoGaiaPairing(ctx_, [&](const std::string& emoji) { shown = emoji; });
      ASSERT_TRUE(st) << st.error().message();
      const auto phone = sim_->Get("/gaia/emoji");
      EXPECT_EQ(shown, phone["emoji"].get<std::string>());
      EXPECT_EQ(phone["version"].get<int>(), verification);
      EXPECT_EQ(Count<events::PairSuccessful>(), 1u);
      EXPECT_FALSE(auth_->PairingID().IsZero());
      EXPECT_FALSE(auth_->DestRegID().IsZero());

      // The reconnect runs at once; the phone answers requests sealed with the derived keys.
      Activate([] { return base::Ok(); }, /*expectCheck=*/false);
      client::ListConversationsRequest list;
      list.set_count(5);
      list.set_folder(client::ListConversationsRequest::INBOX);
      auto listed = client_->ListConversations(ctx_, list);
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_GT(listed->conversations_size(), 0);
      const auto findings = sim_->Findings();
      EXPECT_TRUE(findings.empty()) << findings.dump(1);
      {
        std::lock_guard lock(eventsMu_);
        events_.clear();
      }
    }
  }
}

TEST_F(GaiaPairingTest, DeviceChoiceByLastSeenAndSwitcher) {
  struct Case {
    std::uint32_t switcher;
    int expectedIndex;  // into the devices as the account lists them
  } cases[] = {{0, 1}, {1, 0}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switcher);
    sim_->Post("/reset");
    auto account = sim_->Post("/gaia/account", {{"cookies", cookies_},
                                                {"devices", {{{"name", "stale"}, {"last_seen_ms", NowMs(72h)}},
                                                             {{"name", "recent"}, {"last_seen_ms", NowMs(1h)}}}}});
    FreshGoogleClient();
    client_->SetGaiaHackyDeviceSwitcher(c.switcher);
    auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(auth_->DestRegID().String(), account["devices"][c.expectedIndex]["reg_id"].get<std::string>());
  }
}

TEST_F(GaiaPairingTest, PreviouslyPairedPhoneMissingSendsNothingToAPhone) {
  sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
  FreshGoogleClient();
  auth_->SetDestPhoneID(987654321);
  auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(pair_google::ErrNoPreviousPhoneFound)) << st.error().message();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(GaiaPairingTest, CancelWhileWaitingForThePhone) {
  struct Case {
    const char* name;
    nlohmann::json behaviour;
    rpc::ActionType waitingOn;
    const char* prefix;
    std::size_t cancelsSent;  // a cancel under the caller's cancelled token cannot go out
  } cases[] = {
      {"ServerInit", {{"server_init", "never"}}, rpc::CREATE_GAIA_PAIRING_CLIENT_INIT, "failed to send client init: ", 0},
      {"ClientFinished", {{"finish", "never"}}, rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED,
       "failed to send client finish: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Post("/reset");
    sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
    sim_->Post("/gaia/behaviour", c.behaviour);
    FreshGoogleClient();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    auto pairing = std::async(std::launch::async, [&, ctx = ctx] {
      return client_->DoGaiaPairing(ctx, [](const std::string&) {});
    });
    ASSERT_TRUE(Eventually([&] { return !Sent(c.waitingOn).empty(); }));
    cancel();
    auto st = pairing.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    EXPECT_EQ(Sent(rpc::CANCEL_GAIA_PAIRING).size(), c.cancelsSent);
  }
}

TEST_F(GaiaPairingTest, FinishErrorsComeBackAsTheirValues) {
  struct Case {
    const char* finish;
    const base::Error* is;
  } cases[] = {
      {"VERIFICATION_TIMED_OUT", &pair_google::ErrPairingTimedOut},
      {"WRONG_VERIFICATION_CODE_SELECTED", &pair_google::ErrIncorrectEmoji},
      {"USER_CANCELED_VERIFICATION", &pair_google::ErrPairingCancelled},
      {"USER_DENIED_VERIFICATION_NOT_ME", &pair_google::ErrPairingCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finish);
    sim_->Post("/reset");
    sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
    sim_->Post("/gaia/behaviour", {{"finish", c.finish}});
    FreshGoogleClient();
    auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.is)) << st.error().message();
    EXPECT_EQ(Count<events::PairSuccessful>(), 0u);
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }
}

TEST_F(GaiaPairingTest, UnansweredClientInitTimesOutAndCancels) {
  struct Case {
    const char* name;
    std::vector<int> hoursAgo;
    const base::Error* hint;
  } cases[] = {
      {"one phone seen 3 days ago", {72}, &pair_google::ErrPhoneNotSeenRecently},
      {"one phone seen 1 h ago", {1}, nullptr},
      {"two phones seen 1 h ago", {1, 1}, &pair_google::ErrHadMultipleDevices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Post("/reset");
    nlohmann::json devices = nlohmann::json::array();
    for (int h : c.hoursAgo) devices.push_back({{"name", "phone"}, {"last_seen_ms", NowMs(std::chrono::hours(h))}});
    sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", devices}});
    sim_->Post("/gaia/behaviour", {{"server_init", "never"}});
    FreshGoogleClient();
    auto pairing = std::async(std::launch::async, [&] { return client_->DoGaiaPairing(ctx_, [](const std::string&) {}); });
    // Move the test clock until the 20 s bound of ClientInit has passed.
    ASSERT_TRUE(Eventually([&] {
      if (pairing.wait_for(0ms) == std::future_status::ready) return true;
      if (!Sent(rpc::CREATE_GAIA_PAIRING_CLIENT_INIT).empty()) clock_.Advance(1s);
      return false;
    }));
    auto st = pairing.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(pair_google::ErrPairingInitTimeout)) << st.error().message();
    if (c.hint != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.hint)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), "client init timed out");
    }
    auto cancels = Sent(rpc::CANCEL_GAIA_PAIRING);
    ASSERT_EQ(cancels.size(), 1u);
    // The cancel goes out under the attempt's id.
    authentication::GaiaPairingRequestContainer init;
    ASSERT_TRUE(init.ParseFromString(Sent(rpc::CREATE_GAIA_PAIRING_CLIENT_INIT)[0].data.unencryptedprotodata()));
    EXPECT_EQ(cancels[0].data.requestid(), init.pairingattemptid());
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }
}

}  // namespace
}  // namespace quolink::testing
