// Google-account pairing against the simulated phone: the handshake for every version pair, the
// emoji both sides show, and a session the phone opens with the derived keys.
#include <gtest/gtest.h>

#include <future>

#include "eventually.h"
#include "held_answer.h"
#include "phone_fixture.h"
#include "quolink/pair_google/errors.h"
#include "quolink/pair_google/gaia_pairing.h"

namespace quolink::testing {
namespace {

class GaiaPairingTest : public OperationsTest {
 protected:
  // The simulator outlives a test when the suite runs in one process: the phone's pairing behaviour
  // a test set must not reach the next (an empty body restores every default).
  void SetUp() override {
    OperationsTest::SetUp();
    sim_->Post("/gaia/behaviour", nlohmann::json::object());
  }

  // The simulated account is created with these values, and FreshGoogleClient gives the client the
  // same two. Change them together, or the client will sign in with cookies the account does not
  // have.
  const nlohmann::json cookies_ = {{"SAPISID", "sapisid-value"}, {"SID", "sid-value"}};

  // A client on a fresh session holding only the account's cookies.
  void FreshGoogleClient(base::Logger logger = base::Logger::Nop()) {
    auto auth = NewAuthData();
    auth->SetCookies(CookieMap{{"SAPISID", "sapisid-value"}, {"SID", "sid-value"}});
    UseClient(std::move(auth), std::move(logger));
  }
  std::int64_t NowMs(std::chrono::hours ago) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((clock_.Now() - ago).time_since_epoch()).count();
  }
};

TEST_F(GaiaPairingTest, EveryUsableVersionPairEndsInASessionThePhoneOpens) {
  for (int verification : {0, 1}) {
    for (int derivation : {0}) {
      SCOPED_TRACE(fmt::format("verification {} derivation {}", verification, derivation));
      sim_->Post("/reset");
      sim_->Post("/gaia/account",
                 {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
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
      ASSERT_NO_FATAL_FAILURE(ExpectSessionWorks());
      {
        std::lock_guard lock(eventsMu_);
        events_.clear();
      }
    }
  }
}

// Version 1's labels are not known for certain: its keys would make a session that looks paired and
// whose every request fails. The pairing ends before any emoji, the phone is told, nothing is stored.
TEST_F(GaiaPairingTest, AKeyDerivationWhoseLabelsAreUnconfirmedEndsThePairingAndStoresNothing) {
  ASSERT_FALSE(kKeyDerivationV1LabelsConfirmed) << "this test is about the placeholders";
  sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
  sim_->Post("/gaia/behaviour", {{"key_derivation_version", 1}});
  FreshGoogleClient();
  const std::string before = auth_->MarshalJSON(false).value();

  auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) { ADD_FAILURE() << "no emoji for unusable keys"; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(pair_google::ErrUnusableKeyDerivation)) << st.error().message();
  EXPECT_NE(st.error().message().find("key derivation version 1"), std::string::npos) << st.error().message();
  EXPECT_EQ(Count<events::PairSuccessful>(), 0u);
  EXPECT_TRUE(auth_->PairingID().IsZero());
  const auto after = nlohmann::json::parse(auth_->MarshalJSON(false).value());
  EXPECT_EQ(after["request_crypto"], nlohmann::json::parse(before)["request_crypto"]) << "no keys stored";
  const auto state = sim_->Get("/pair/state");
  bool cancelled = false;
  for (const auto& [id, session] : state.items()) {
    for (const auto& attempt : session.value("attempts", nlohmann::json::array())) {
      cancelled = cancelled || attempt.value("cancelled", false);
    }
  }
  EXPECT_TRUE(cancelled) << state.dump(1);
}

TEST_F(GaiaPairingTest, DeviceChoiceByLastSeenAndSwitcher) {
  struct Case {
    std::uint32_t switcher;
    // The devices are listed with the stale one first, so a client that merely took the first
    // entry would fail with switcher 0. Switcher 0 picks the most recently seen phone, 1 the next
    // one, and 2 comes round to the first choice again, as there are only two.
    int expectedIndex;  // into the devices as the account lists them
  } cases[] = {{0, 1}, {1, 0}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switcher);
    sim_->Post("/reset");
    auto account = sim_->Post(
        "/gaia/account",
        {{"cookies", cookies_},
         {"devices",
          {{{"name", "stale"}, {"last_seen_ms", NowMs(72h)}}, {{"name", "recent"}, {"last_seen_ms", NowMs(1h)}}}}});
    FreshGoogleClient();
    // The setting belongs to the client, so it is made after FreshGoogleClient has built a new one
    // and before pairing chooses a device.
    client_->SetGaiaHackyDeviceSwitcher(c.switcher);
    auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
    ASSERT_TRUE(st) << st.error().message();
    // The simulator assigns the registration ids, so the expected one is taken from its answer to
    // the account post.
    EXPECT_EQ(auth_->DestRegID().String(), account["devices"][c.expectedIndex]["reg_id"].get<std::string>());
  }
}

// The account's device list is logged field by field: protobuf's debug text is not stable between
// versions, and the list's byte fields stay out of the log.
TEST_F(GaiaPairingTest, DevicesResponseIsLoggedFieldByField) {
  sim_->Post("/gaia/account",
             {{"cookies", cookies_},
              {"devices",
               {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}, {{"name", "tablet"}, {"last_seen_ms", NowMs(2h)}}}}});
  auto log = std::make_shared<base::MemoryLogWriter>();
  FreshGoogleClient(base::Logger(log, base::Level::Debug, clock_));
  auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
  ASSERT_TRUE(st) << st.error().message();

  std::optional<nlohmann::json> line;
  for (const std::string& text : log->Lines()) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.value("message", "") == "Gaia devices response") line = parsed;
  }
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["header"]["unknownInt2"], 1);
  EXPECT_TRUE((*line)["header"]["unknownTimestamp"].is_number_integer());
  const auto& device = (*line)["device_data"]["device"];
  EXPECT_EQ(device["sourceID"], auth_->Browser()->sourceid());
  EXPECT_EQ(device["userID"], auth_->Browser()->userid());
  EXPECT_EQ((*line)["device_data"]["unknownItems2"], 2);
  EXPECT_EQ((*line)["device_data"]["unknownItems3"], 2);
}

// Cookies a header could not carry (the sign-in helper's output is outside input) end pairing before
// any request, with an error that does not repeat the value.
TEST_F(GaiaPairingTest, CookiesWithControlCharactersAreRefusedBeforeAnyRequest) {
  FreshGoogleClient();
  // Replaces the cookies FreshGoogleClient set. Written into a header as it is, the \r\n would end
  // the line and turn the rest into a header of its own.
  auth_->SetCookies(CookieMap{{"SAPISID", "sapisid-value\r\nX-Injected: 1"}, {"SID", "sid-value"}});
  auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) { ADD_FAILURE() << "no emoji without a handshake"; });
  ASSERT_FALSE(st);
  // The error names the cookie so the user can find it, while the next check makes sure its value
  // stays out of the text and so out of logs.
  EXPECT_NE(st.error().message().find("SAPISID"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find("sapisid-value"), std::string::npos) << st.error().message();
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(GaiaPairingTest, PreviouslyPairedPhoneMissingSendsNothingToAPhone) {
  sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
  FreshGoogleClient();
  // No device of the account has this id. The client must fail rather than pair with the one phone
  // it does find.
  auth_->SetDestPhoneID(987654321);
  auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(pair_google::ErrNoPreviousPhoneFound)) << st.error().message();
  // Only messages to a phone are ruled out; the account's device list still has to be fetched to
  // learn that the phone is missing.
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
      {"ServerInit",
       {{"server_init", "never"}},
       rpc::CREATE_GAIA_PAIRING_CLIENT_INIT,
       "failed to send client init: ",
       0},
      {"ClientFinished",
       {{"finish", "never"}},
       rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED,
       "failed to send client finish: ",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Post("/reset");
    sim_->Post("/gaia/account",
               {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
    sim_->Post("/gaia/behaviour", c.behaviour);
    FreshGoogleClient();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    auto pairing = std::async(std::launch::async,
                              [&, ctx = ctx] { return client_->DoGaiaPairing(ctx, [](const std::string&) {}); });
    ASSERT_TRUE(testsupport::Eventually([&] { return !Sent(c.waitingOn).empty(); }));
    cancel();
    auto st = pairing.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    EXPECT_EQ(Sent(rpc::CANCEL_GAIA_PAIRING).size(), c.cancelsSent);
  }
}

TEST_F(GaiaPairingTest, FinishErrorsComeBackAsTheirValues) {
  // In the timeout texts the first number is the error type set in the row and the second belongs
  // to the finish value: type 3 with REQUEST_NOT_RECEIVED_QUICKLY gives 3/3. The unknown case
  // prints the value's name instead of its number.
  struct Case {
    const char* finish;
    int errorType;
    const base::Error* is;  // nullptr: no named value, only the text
    const char* message;
  } cases[] = {
      {"REQUEST_OUT_OF_DATE", 1, &pair_google::ErrPairingTimedOut, "pairing timed out (code: 1/2)"},
      {"REQUEST_NOT_RECEIVED_QUICKLY", 3, &pair_google::ErrPairingTimedOut, "pairing timed out (code: 3/3)"},
      {"VERIFICATION_TIMED_OUT", 1, &pair_google::ErrPairingTimedOut, "pairing timed out (code: 1/6)"},
      {"WRONG_VERIFICATION_CODE_SELECTED", 1, &pair_google::ErrIncorrectEmoji, "user chose incorrect emoji on phone"},
      {"USER_CANCELED_VERIFICATION", 1, &pair_google::ErrPairingCancelled, "user cancelled pairing on phone"},
      {"USER_DENIED_VERIFICATION_NOT_ME", 1, &pair_google::ErrPairingCancelled,
       "user cancelled pairing on phone (user chose 'this is not me' option)"},
      {"UKEY2_HANDSHAKE_ERROR", 2, nullptr, "unknown error pairing: 2/UKEY2_HANDSHAKE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finish);
    sim_->Post("/reset");
    sim_->Post("/gaia/account",
               {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
    sim_->Post("/gaia/behaviour", {{"finish", c.finish}, {"finish_error_type", c.errorType}});
    FreshGoogleClient();
    auto st = client_->DoGaiaPairing(ctx_, [](const std::string&) {});
    ASSERT_FALSE(st);
    if (c.is != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.is)) << st.error().message();
    }
    // Several rows share one named error, so the full text is compared as well to tell them apart.
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(Count<events::PairSuccessful>(), 0u);
    // The phone answered; the client has nothing to cancel.
    EXPECT_TRUE(Sent(rpc::CANCEL_GAIA_PAIRING).empty());
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }
}

TEST_F(GaiaPairingTest, ServerInitCoordinateFormsAllPair) {
  // The forms differ only in how the phone writes its key coordinates. Each must be read as the
  // same point the phone uses, or the two sides would show different emoji.
  for (const char* form : {"prefixed", "plain", "short", "minimal"}) {
    SCOPED_TRACE(form);
    sim_->Post("/reset");
    sim_->Post("/gaia/account",
               {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
    sim_->Post("/gaia/behaviour", {{"coordinates", form}});
    FreshGoogleClient();
    std::string shown;
    auto st = client_->DoGaiaPairing(ctx_, [&](const std::string& emoji) { shown = emoji; });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(shown, sim_->Get("/gaia/emoji")["emoji"].get<std::string>());
    EXPECT_EQ(Count<events::PairSuccessful>(), 1u);
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
    {
      std::lock_guard lock(eventsMu_);
      events_.clear();
    }
  }
}

TEST_F(GaiaPairingTest, ServerInitValidationFailuresCancelTheAttempt) {
  // In each row the outer braces are the Case, the next pair is the JSON object and the innermost
  // is its single key and value.
  struct Case {
    nlohmann::json behaviour;
    const char* message;  // the whole text, or its start when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {{{"server_init_fault", "version"}}, "error processing server init: unexpected server init version: 2", false},
      {{{"server_init_fault", "cipher"}},
       "error processing server init: unexpected handshake cipher: CURVE25519_SHA512",
       false},
      {{{"server_init_fault", "random"}}, "error processing server init: unexpected random length 16", false},
      {{{"server_init_fault", "message_type"}},
       "error processing server init: unexpected message type: CLIENT_INIT",
       false},
      {{{"server_init_fault", "x_prefix"}},
       "error processing server init: server key x coordinate has unexpected prefix: 1",
       false},
      {{{"server_init_fault", "y_prefix"}},
       "error processing server init: server key y coordinate has unexpected prefix: 1",
       false},
      {{{"server_init_fault", "coordinate_size"}},
       "error processing server init: invalid server key coordinate lengths: 34, 32",
       false},
      {{{"server_init_fault", "not_on_curve"}}, "error processing server init: invalid server key: ", true},
      {{{"verification_version", 2}}, "error processing server init: unsupported verification code version 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour.dump());
    sim_->Post("/reset");
    sim_->Post("/gaia/account",
               {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
    sim_->Post("/gaia/behaviour", c.behaviour);
    FreshGoogleClient();
    // Stays false unless the callback runs. The user must not be asked to compare an emoji from a
    // handshake that failed validation.
    bool shown = false;
    auto st = client_->DoGaiaPairing(ctx_, [&](const std::string&) { shown = true; });
    ASSERT_FALSE(st);
    if (c.prefixOnly) {
      EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_FALSE(shown);
    EXPECT_EQ(Count<events::PairSuccessful>(), 0u);
    // No ClientFinished; one cancel under the attempt's id, which the phone took.
    EXPECT_TRUE(Sent(rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED).empty());
    auto cancels = Sent(rpc::CANCEL_GAIA_PAIRING);
    ASSERT_EQ(cancels.size(), 1u);
    authentication::GaiaPairingRequestContainer init;
    // The attempt's id is read from the ClientInit that was actually sent. Its container can be
    // parsed directly because it travels in the unencrypted field.
    ASSERT_TRUE(init.ParseFromString(Sent(rpc::CREATE_GAIA_PAIRING_CLIENT_INIT)[0].data.unencryptedprotodata()));
    EXPECT_EQ(cancels[0].data.requestid(), init.pairingattemptid());
    // The simulator files pairing attempts under the browser's source id. The state still being
    // "server_init_sent" shows that the phone got no further message of the handshake, and the
    // cancellation is recorded in a separate flag.
    const auto attempts = sim_->Get("/pair/state")[auth_->Browser()->sourceid()]["attempts"];
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0]["state"], "server_init_sent");
    EXPECT_TRUE(attempts[0]["cancelled"].get<bool>());
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }
}

// The cancel after a cancelled finish goes out on a token only Disconnect ends; a service that holds
// it keeps the failing pairing only until the cancel's own deadline.
TEST_F(GaiaPairingTest, ACancelRequestThatIsNeverAnsweredEndsAtItsDeadline) {
  sim_->Post("/gaia/account", {{"cookies", cookies_}, {"devices", {{{"name", "phone"}, {"last_seen_ms", NowMs(1h)}}}}});
  sim_->Post("/gaia/behaviour", {{"finish", "never"}});
  FreshGoogleClient();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto pairing =
      std::async(std::launch::async, [&, ctx = ctx] { return client_->DoGaiaPairing(ctx, [](const std::string&) {}); });
  ReleaseHeldAnswers release{*sim_};
  ASSERT_TRUE(testsupport::Eventually([&] { return !Sent(rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED).empty(); }));
  // The next message the client posts is the cancel.
  // A status that is not retried: released after a failing check, the task ends at once.
  sim_->Fault({{"path", std::string(kSendMessagePath)}, {"status", 400}, {"hold", true}});
  cancel();
  ASSERT_TRUE(HoldsAnswers(*sim_));
  ASSERT_TRUE(EndsAtItsDeadline(clock_, pairing, pair_google::kCancelRequestTimeout));
  auto st = pairing.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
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
    auto pairing =
        std::async(std::launch::async, [&] { return client_->DoGaiaPairing(ctx_, [](const std::string&) {}); });
    // Move the test clock until the 20 s bound of ClientInit has passed.
    ASSERT_TRUE(testsupport::Eventually([&] {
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
