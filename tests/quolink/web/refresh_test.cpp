// Token refresh against the real simulator, which verifies the signature with the session's key.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "base/base64.h"
#include "client_fixture.h"
#include "eventually.h"
#include "held_answer.h"

namespace quolink::testing {
namespace {

using namespace std::chrono_literals;

class RefreshTest : public ClientTest {
 protected:
  void ExpireIn(base::Duration d) {
    TachyonToken token = auth_->Token();
    token.TachyonExpiry = Timestamp::UTC(std::chrono::time_point_cast<base::WallTime::duration>(clock_.Now() + d));
    auth_->SetToken(token);
  }
  std::size_t RefreshRequests() { return sim_->Requests().size(); }
  std::string TokenB64() { return base::Base64Encode(auth_->Token().TachyonAuthToken.Span()); }
};

TEST_F(RefreshTest, SixtyOneMinutesLeftIsNotDueSixtyIs) {
  Provision();
  ExpireIn(61min);
  ASSERT_TRUE(client_->tokenRefresher().refreshAuthToken());
  EXPECT_EQ(RefreshRequests(), 0u);
  EXPECT_EQ(EventCount(), 0u);

  ExpireIn(60min);
  std::string before = TokenB64();
  auto st = client_->tokenRefresher().refreshAuthToken();
  ASSERT_TRUE(st) << st.error().message();
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["origin"], "account");
  EXPECT_NE(TokenB64(), before);
  EXPECT_EQ(TokenB64(), SimToken());
  ASSERT_EQ(EventCount(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::AuthTokenRefreshed>(events_[0]));
  // The simulator verified the signature over "requestID:timestamp" and every other rule.
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());

  const nlohmann::json decoded = requests[0]["decoded"];
  std::int64_t ts = std::stoll(decoded["unixTimestamp"].get<std::string>());
  EXPECT_EQ(ts, 1704164645000000);  // the test clock's start, in whole milliseconds × 1000
  EXPECT_EQ(decoded["messageType"], 2);
  EXPECT_EQ(decoded["messageAuth"].value("network", ""), "");
}

TEST_F(RefreshTest, GoogleAccountSessionRefreshesOnTheAccountOriginWithItsNetwork) {
  Provision({{"kind", "google"}, {"cookies", {{"SAPISID", "x"}}}});
  ExpireIn(10min);
  auto st = client_->tokenRefresher().refreshAuthToken();
  ASSERT_TRUE(st) << st.error().message();
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["origin"], "account");
  EXPECT_EQ(requests[0]["decoded"]["messageAuth"]["network"], "GDitto");
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(RefreshTest, ZeroExpiryIsAlwaysDueAndZeroTTLMeansTwentyFourHours) {
  Provision();
  auth_->SetToken(TachyonToken{auth_->Token().TachyonAuthToken, Timestamp{}, 0});
  sim_->Post("/refresh-ttl", {{"ttl", 0}});
  ASSERT_TRUE(client_->tokenRefresher().refreshAuthToken());
  TachyonToken token = auth_->Token();
  EXPECT_EQ(token.TachyonTTL, 86400000000);
  EXPECT_EQ(token.TachyonExpiry, Timestamp::UTC(clock_.Now() + 24h));
}

// Lifetimes the service should never send: far too long (the expiry would overflow) or negative.
TEST_F(RefreshTest, OutlandishTTLsAreClampedBeforeUse) {
  struct Case {
    std::int64_t ttl;
    base::Duration validFor;
  };
  const Case cases[] = {{std::numeric_limits<std::int64_t>::max(), 24h * 30},
                        {24LL * 31 * 3600 * 1000000, 24h * 30},
                        {-1, 24h},
                        {std::numeric_limits<std::int64_t>::min(), 24h}};
  Provision();
  for (const auto& c : cases) {
    ExpireIn(0s);
    sim_->Post("/refresh-ttl", {{"ttl", c.ttl}});
    ASSERT_TRUE(client_->tokenRefresher().refreshAuthToken()) << c.ttl;
    EXPECT_EQ(auth_->Token().TachyonExpiry,
              Timestamp::UTC(std::chrono::time_point_cast<base::WallTime::duration>(clock_.Now() + c.validFor)))
        << c.ttl;
    EXPECT_EQ(auth_->Token().TachyonTTL, std::chrono::duration_cast<std::chrono::microseconds>(c.validFor).count())
        << c.ttl;
  }
}

TEST_F(RefreshTest, OneHourTTLIsDueAgainAtOnce) {
  Provision();
  ExpireIn(0s);
  sim_->Post("/refresh-ttl", {{"ttl", 3600000000}});
  ASSERT_TRUE(client_->tokenRefresher().refreshAuthToken());
  EXPECT_EQ(auth_->Token().TachyonExpiry, Timestamp::UTC(clock_.Now() + 1h));
  EXPECT_EQ(auth_->Token().TachyonTTL, 3600000000);
  ASSERT_TRUE(client_->tokenRefresher().refreshAuthToken());
  EXPECT_EQ(RefreshRequests(), 2u);
}

TEST_F(RefreshTest, ClientWithoutBrowserNeverRefreshes) {
  Provision();
  auth_->SetBrowser(std::nullopt);
  ExpireIn(0s);
  ASSERT_TRUE(client_->tokenRefresher().refreshAuthToken());
  EXPECT_EQ(RefreshRequests(), 0u);
}

TEST_F(RefreshTest, FailuresAreFatalOrTransientAndLeaveTheTokenAlone) {
  const std::string refreshPath(kRegisterRefreshPath);
  struct Case {
    std::string name;
    nlohmann::json fault;
    bool fatal;
    std::string message;
  };
  const std::string invalid(events::kInvalidCredentialsMessage);
  const std::vector<Case> cases = {
      {"401", {{"status", 401}}, true, "unexpected http 401"},
      {"403", {{"status", 403}}, true, "unexpected http 403"},
      {"404 not found body",
       {{"status", 404}, {"error", {{"type", 5}, {"message", "Requested entity was not found."}}}},
       true,
       "HTTP 404: 5: Requested entity was not found."},
      {"invalid credentials at 400",
       {{"status", 400}, {"error", {{"type", 16}, {"message", invalid}}}},
       true,
       "HTTP 400: 16: " + invalid},
      {"type 16 other text at 400",
       {{"status", 400}, {"error", {{"type", 16}, {"message", "Nope."}}}},
       false,
       "HTTP 400: 16: Nope."},
      {"type 16 other text at 401",
       {{"status", 401}, {"error", {{"type", 16}, {"message", "Nope."}}}},
       true,
       "HTTP 401: 16: Nope."},
      {"429", {{"status", 429}}, false, "unexpected http 429"},
      {"no token in answer",
       {{"status", 200}, {"body_b64", "W10="}, {"content_type", "application/json+protobuf"}},
       false,
       "no tachyon auth token in refresh response"},
      {"dropped", {{"status", 200}, {"drop", true}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Post("/reset");
    Provision();
    ExpireIn(5min);
    TachyonToken before = auth_->Token();
    nlohmann::json fault = c.fault;
    fault["path"] = refreshPath;
    sim_->Fault(fault);
    auto st = client_->tokenRefresher().refreshAuthToken();
    ASSERT_FALSE(st);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_EQ(isFatalRefreshError(st.error()), c.fatal) << st.error().message();
    TachyonToken after = auth_->Token();
    EXPECT_EQ(after.TachyonAuthToken, before.TachyonAuthToken);
    EXPECT_EQ(after.TachyonExpiry, before.TachyonExpiry);
    EXPECT_EQ(EventCount(), 0u);
  }
}

TEST_F(RefreshTest, ServerErrorsAfterThreeAttemptsAreTransient) {
  Provision();
  ExpireIn(5min);
  sim_->Fault({{"path", std::string(kRegisterRefreshPath)}, {"status", 500}, {"count", 3}});
  auto result = std::async(std::launch::async, [this] { return client_->tokenRefresher().refreshAuthToken(); });
  // The refresh's own deadline and, each time, the wait before the next attempt.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(2s);
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected http 500");
  EXPECT_FALSE(isFatalRefreshError(st.error()));
  EXPECT_EQ(RefreshRequests(), 3u);
}

// A service that takes the refresh and never answers holds Connect (and the bridge's worker inside
// it) only until the refresh's own deadline on the client's clock; the failure is transient, so the
// session is kept.
TEST_F(RefreshTest, ARefreshThatIsNeverAnsweredEndsAtItsDeadlineAsATransientError) {
  Provision();
  ExpireIn(5min);
  const std::string before = TokenB64();
  // A status that is not retried: released after a failing check, the task ends at once.
  sim_->Fault({{"path", std::string(kRegisterRefreshPath)}, {"status", 400}, {"hold", true}});
  auto result = std::async(std::launch::async, [this] { return client_->tokenRefresher().refreshAuthToken(); });
  ReleaseHeldAnswers release{*sim_};
  ASSERT_TRUE(HoldsAnswers(*sim_));
  ASSERT_TRUE(EndsAtItsDeadline(clock_, result, kRefreshRequestTimeout));
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded)) << st.error().message();
  EXPECT_FALSE(isFatalRefreshError(st.error()));
  EXPECT_EQ(TokenB64(), before);
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(RefreshTest, ConnectChecksLoginThenFailsOnlyOnFatalRefreshErrors) {
  Provision();
  auth_->SetToken(TachyonToken{});
  auto st = client_->Connect(base::Context::Background(clock_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no auth token");

  Provision();
  auth_->SetBrowser(std::nullopt);
  st = client_->Connect(base::Context::Background(clock_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not logged in");

  Provision();
  ExpireIn(5min);
  sim_->Fault({{"path", std::string(kRegisterRefreshPath)}, {"status", 401}});
  st = client_->Connect(base::Context::Background(clock_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to refresh auth token: unexpected http 401");

  sim_->Fault({{"path", std::string(kRegisterRefreshPath)}, {"status", 429}});
  EXPECT_TRUE(client_->Connect(base::Context::Background(clock_)));
}

TEST(RefreshErrors, ServiceErrorsMatchByTypeAndTextThroughTheChain) {
  auto make = [](std::int64_t type, std::string text) {
    authentication::ErrorResponse data;
    data.set_type(type);
    data.set_message(std::move(text));
    return events::MakeRequestError(events::RequestError{std::move(data), std::nullopt});
  };
  base::Error wrapped = base::Error::Wrap("failed to refresh auth token", make(5, "Requested entity was not found."));
  EXPECT_TRUE(wrapped.Is(events::EntityNotFoundError()));
  EXPECT_FALSE(wrapped.Is(events::InvalidCredentialsError()));
  EXPECT_FALSE(make(5, "Requested entity was not found").Is(events::EntityNotFoundError()));
  EXPECT_FALSE(make(6, "Requested entity was not found.").Is(events::EntityNotFoundError()));
  EXPECT_TRUE(make(16, std::string(events::kInvalidCredentialsMessage)).Is(events::InvalidCredentialsError()));
  EXPECT_EQ(make(16, "x").message(), "16: x");
  // A RequestError that is not a service error never matches an unrelated value.
  EXPECT_FALSE(make(5, "Requested entity was not found.").Is(events::ErrNilClient()));
}

}  // namespace
}  // namespace quolink::testing
