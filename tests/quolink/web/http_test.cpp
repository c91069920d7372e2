// The HTTP request layer against the real simulator: retries on the test clock, headers, cookies,
// origins and typed responses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "client_fixture.h"
#include "crypto/hash.h"
#include "eventually.h"
#include "held_answer.h"
#include "quolink/phone/web_phone_link.h"
#include "quolink/session/stop_switch.h"
#include "quolink/web/relay_headers.h"
#include "quolink/web/web_requests.h"
#include "scoped_env.h"

namespace quolink::testing {
namespace {

using namespace std::chrono_literals;
using RevokeResponse = authentication::RevokeRelayPairingResponse;

class HTTPLayerTest : public ClientTest {
 protected:
  // The request layer on the provisioned session, built as the client builds its own.
  WebRequests& Requests() {
    if (requests_ == nullptr || requestsAuth_ != auth_) {
      requests_ = std::make_unique<WebRequests>(auth_, ResolveWebClientAPIKey().Value, HTTPSettings{}, stop_, clock_,
                                                base::Logger::Nop());
      requestsAuth_ = auth_;
    }
    return *requests_;
  }
  // Sends the small binary request on its own thread, as a caller would.
  std::future<base::Result<RevokeResponse>> SendAsync(const base::Context& ctx) {
    auto req = RevokeRequest();
    return std::async(std::launch::async, [this, ctx, req] {
      return Requests().typedHTTPResponse<RevokeResponse>(
          Requests().makeProtobufHTTPRequestContext(ctx, RevokeURL(), req, kContentTypeProtobuf, false));
    });
  }
  void CannedOK() {
    sim_->Fault(
        {{"path", RevokePath()}, {"status", 200}, {"body_b64", ""}, {"content_type", "application/x-protobuf"}});
  }
  std::size_t RequestCount() { return sim_->Requests().size(); }

  StopSwitch stop_{clock_};
  std::shared_ptr<AuthData> requestsAuth_;
  std::unique_ptr<WebRequests> requests_;
};

TEST_F(HTTPLayerTest, ServerErrorThenSuccessIsRetriedAfterOneSecond) {
  Provision();
  sim_->Fault({{"path", RevokePath()}, {"status", 503}});
  CannedOK();
  auto result = SendAsync(base::Context::Background(clock_));

  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(RequestCount(), 1u);
  clock_.Advance(999ms);
  EXPECT_EQ(clock_.PendingTimers(), 1u) << "retried before a whole second had passed";
  EXPECT_EQ(RequestCount(), 1u);
  clock_.Advance(1ms);

  auto response = result.get();
  EXPECT_TRUE(response) << response.error().message();
  EXPECT_EQ(RequestCount(), 2u);
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array()) << sim_->Requests().dump();
}

TEST_F(HTTPLayerTest, ThreeServerErrorsWaitOneThenTwoSecondsAndReturnTheLastAsRequestError) {
  Provision();
  sim_->Fault({{"path", RevokePath()},
               {"status", 500},
               {"count", 3},
               {"error", {{"type", 13}, {"message", "Internal error encountered."}}}});
  auto result = SendAsync(base::Context::Background(clock_));

  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(RequestCount(), 2u);
  clock_.Advance(1999ms);
  EXPECT_EQ(RequestCount(), 2u) << "second wait shorter than 2 s";
  clock_.Advance(1ms);

  auto response = result.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "HTTP 500: 13: Internal error encountered.");
  const auto* reqErr = response.error().As<events::RequestError>();
  ASSERT_NE(reqErr, nullptr);
  ASSERT_TRUE(reqErr->HTTP);
  EXPECT_EQ(reqErr->HTTP->Resp.StatusCode, 500);
  EXPECT_EQ(RequestCount(), 3u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(HTTPLayerTest, ClientErrorIsNotRetried) {
  Provision();
  sim_->Fault({{"path", RevokePath()}, {"status", 404}, {"count", 2}});
  auto response = SendAsync(base::Context::Background(clock_)).get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "unexpected http 404");
  ASSERT_NE(response.error().As<events::HTTPError>(), nullptr);
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(HTTPLayerTest, CancelDuringTheWaitReturnsTheTokensError) {
  Provision();
  sim_->Fault({{"path", RevokePath()}, {"status", 503}, {"count", 3}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  auto result = SendAsync(ctx);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  auto response = result.get();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::ErrCanceled)) << response.error().message();
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(HTTPLayerTest, CancelWhileWaitingForTheServerStopsTheRequest) {
  Provision();
  sim_->Fault({{"path", RevokePath()}, {"status", 200}, {"hold", true}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  auto result = SendAsync(ctx);
  while (sim_->Get("/held")["held"] != 1) std::this_thread::yield();
  cancel();
  auto response = result.get();
  sim_->Post("/release");
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::ErrCanceled)) << response.error().message();
}

// The acknowledgements run on no caller's token: a service that holds one must not stop every later
// acknowledgement behind it, so each ends at its own deadline on the client's clock.
TEST_F(HTTPLayerTest, AnAcknowledgementThatIsNeverAnsweredEndsAtItsDeadline) {
  Provision();
  // A status that is not retried: released after a failing check, the task ends at once.
  sim_->Fault({{"path", std::string(kAckMessagesPath)}, {"status", 400}, {"hold", true}});
  WebPhoneLink link(Requests(), auth_, ResolveAPIOrigins());
  auto result = std::async(std::launch::async, [&] { return link.postAcks({"update-1"}); });
  ReleaseHeldAnswers release{*sim_};
  ASSERT_TRUE(HoldsAnswers(*sim_));
  ASSERT_TRUE(EndsAtItsDeadline(clock_, result, kAckRequestTimeout));
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded)) << st.error().message();
}

TEST_F(HTTPLayerTest, DroppedConnectionIsATransportErrorAndNotRetried) {
  Provision();
  sim_->Fault({{"path", RevokePath()}, {"status", 200}, {"drop", true}});
  auto response = SendAsync(base::Context::Background(clock_)).get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().As<events::HTTPError>(), nullptr);
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(HTTPLayerTest, GoogleAccountSessionSendsCookiesAndSAPISIDHashOfTheClockTime) {
  Provision({{"kind", "google"}, {"cookies", {{"SAPISID", "sap/id+1"}, {"SID", "s1"}}}});
  CannedOK();
  CannedOK();
  ASSERT_TRUE(Requests().typedHTTPResponse<RevokeResponse>(
      Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), kContentTypeProtobuf)));
  ASSERT_TRUE(Requests().typedHTTPResponse<RevokeResponse>(
      Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), kContentTypeProtobuf)));

  // The test clock starts at 2024-01-02T03:04:05Z.
  const std::string text = "1704164645 sap/id+1 " + std::string(kWebClientOrigin);
  std::string hex;
  for (auto b : crypto::SHA1(crypto::AsBytes(text))) hex += fmt::format("{:02x}", b);
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    std::string authorization, cookie;
    for (const auto& h : req["headers"]) {
      if (h[0] == "Authorization") authorization = h[1];
      if (h[0] == "cookie" || h[0] == "Cookie") cookie = h[1];
    }
    EXPECT_EQ(authorization, "SAPISIDHASH 1704164645_" + hex);
    EXPECT_EQ(req["cookies"], (nlohmann::json{{"SAPISID", "sap/id+1"}, {"SID", "s1"}}));
  }
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array()) << sim_->Requests().dump();
}

TEST_F(HTTPLayerTest, QRSessionSendsNeitherCookieNorAuthorization) {
  Provision();
  CannedOK();
  ASSERT_TRUE(Requests().typedHTTPResponse<RevokeResponse>(
      Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), kContentTypeProtobuf)));
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& h : requests[0]["headers"]) {
    std::string name = h[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(name, "authorization");
    EXPECT_NE(name, "cookie");
  }
  EXPECT_EQ(requests[0]["origin"], "relay");
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array()) << sim_->Requests().dump();
}

// The key is taken from the environment once, when the client is built: a request made after the
// variable changed still carries the key its session started with.
TEST_F(HTTPLayerTest, AClientSendsTheAPIKeyItWasBuiltWith) {
  const std::string variable(kWebClientAPIKeyEnv);
  testsupport::ScopedEnv env;
  env.Set(variable.c_str(), "AbC-123_x.y");
  Provision();
  env.Set(variable.c_str(), "Changed-Later");
  CannedOK();
  auto revoked = client_->UnpairBugle();
  ASSERT_TRUE(revoked) << revoked.error().message();

  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& h : requests[0]["headers"]) {
    std::string name = h[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "x-goog-api-key") keys.push_back(h[1]);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"AbC-123_x.y"});
}

TEST_F(HTTPLayerTest, CookiesSetByAFailedResponseAreStoredEvenWhenExpired) {
  Provision({{"kind", "google"}, {"cookies", {{"SID", "old"}}}});
  sim_->Fault(
      {{"path", RevokePath()},
       {"status", 403},
       {"headers",
        nlohmann::json::array({nlohmann::json::array({"Set-Cookie", "SID=new; Path=/; Secure"}),
                               nlohmann::json::array({"Set-Cookie", "NID=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}),
                               nlohmann::json::array({"Set-Cookie", "EMPTY=; Path=/"}),
                               nlohmann::json::array({"Set-Cookie", "bad name=1"})})}});
  auto response = Requests().typedHTTPResponse<RevokeResponse>(
      Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), kContentTypeProtobuf));
  ASSERT_FALSE(response);
  const auto cookies = auth_->Cookies();
  ASSERT_TRUE(cookies.has_value());
  CookieMap plain;
  for (const auto& [name, value] : *cookies) plain[name] = std::string(value.View());
  EXPECT_EQ(plain, (CookieMap{{"SID", "new"}, {"NID", "gone"}, {"EMPTY", ""}}));
}

TEST_F(HTTPLayerTest, QRSessionIgnoresCookiesOfResponses) {
  Provision();
  sim_->Fault({{"path", RevokePath()},
               {"status", 200},
               {"body_b64", ""},
               {"content_type", "application/x-protobuf"},
               {"headers", nlohmann::json::array({nlohmann::json::array({"Set-Cookie", "SID=x"})})}});
  ASSERT_TRUE(Requests().typedHTTPResponse<RevokeResponse>(
      Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), kContentTypeProtobuf)));
  EXPECT_FALSE(auth_->Cookies().has_value());
}

TEST_F(HTTPLayerTest, ConnectionIsReusedAcrossRequests) {
  Provision();
  for (int i = 0; i < 3; ++i) CannedOK();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Requests().typedHTTPResponse<RevokeResponse>(
        Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), kContentTypeProtobuf)));
  }
  std::set<std::string> ports;
  for (const auto& req : sim_->Requests()) {
    for (const auto& h : req["headers"]) {
      if (h[0] == "REMOTE_PORT") ports.insert(h[1].get<std::string>());
    }
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HTTPLayerTest, LongPollRequestIsNeverRetriedAndItsBodyStreams) {
  Provision();
  sim_->Fault({{"path", RevokePath()},
               {"status", 503},
               {"body_b64", "AAECAwQFBgcICQ=="},
               {"content_type", "application/x-protobuf"}});
  auto response = Requests().makeProtobufHTTPRequestContext(base::Context::Background(clock_), RevokeURL(),
                                                            RevokeRequest(), kContentTypeProtobuf, true);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->StatusCode, 503);
  std::string body;
  std::uint8_t chunk[3];
  while (true) {
    auto n = response->Body->Read(chunk);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(chunk), *n);
  }
  EXPECT_EQ(body, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
  EXPECT_EQ(RequestCount(), 1u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(HTTPLayerTest, UnknownRequestContentTypeSendsNothing) {
  Provision();
  auto response = Requests().makeProtobufHTTPRequest(RevokeURL(), RevokeRequest(), "application/json");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "unknown request content type application/json");
  EXPECT_EQ(RequestCount(), 0u);
}

TEST(ErrorRecords, Texts) {
  HTTPResponse resp;
  resp.StatusCode = 502;
  EXPECT_EQ(events::MakeHTTPError({"", resp, ""}).message(), "unexpected http 502");
  EXPECT_EQ(events::MakeHTTPError({"refreshing", resp, ""}).message(), "http 502 while refreshing");
  authentication::ErrorResponse data;
  data.set_type(3);
  data.set_message("bad");
  EXPECT_EQ(events::MakeRequestError({data, std::nullopt}).message(), "3: bad");
  auto withHTTP = events::MakeRequestError({data, events::HTTPError{"", resp, ""}});
  EXPECT_EQ(withHTTP.message(), "HTTP 502: 3: bad");
  ASSERT_NE(withHTTP.As<events::HTTPError>(), nullptr);
  EXPECT_EQ(withHTTP.As<events::HTTPError>()->Resp.StatusCode, 502);
  EXPECT_EQ(events::MakeRequestError({std::nullopt, std::nullopt}).message(), "0: ");
  EXPECT_EQ(events::ErrNilClient().message(), "client is nil");
  EXPECT_EQ(events::ErrPhoneNoResponse().message(), "phone did not respond to request");
  EXPECT_EQ(events::ErrDisconnectedBeforeResponse().message(), "client disconnected before response was received");
}

TEST(RelayHeaders, AreSetInTheirOrderReplacingEarlierValues) {
  HTTPHeaders headers;
  headers.Set("Accept", "text/html");
  util::BuildRelayHeaders(headers, "key-1", "application/json+protobuf", "*/*");
  std::vector<std::string> names;
  for (const auto& [name, value] : headers.Fields()) names.push_back(name);
  // "Accept" keeps the place it had; every other header follows in the fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "sec-ch-ua", "x-user-agent", "x-goog-api-key", "content-type",
                                             "sec-ch-ua-mobile", "user-agent", "sec-ch-ua-platform", "origin",
                                             "sec-fetch-site", "sec-fetch-mode", "sec-fetch-dest", "referer",
                                             "accept-language"}));
  EXPECT_EQ(headers.Get("accept"), "*/*");
  EXPECT_EQ(headers.Get("sec-ch-ua"), R"("Google Chrome";v="152", "Chromium";v="152", "Not-A.Brand";v="24")");
  EXPECT_EQ(headers.Get("sec-ch-ua-platform"), "\"Android\"");
  EXPECT_EQ(headers.Get("referer"), std::string(kWebClientOrigin) + "/");
  EXPECT_EQ(headers.Get("x-goog-api-key"), "key-1");

  HTTPHeaders noType;
  util::BuildRelayHeaders(noType, "key-1", "", "*/*");
  EXPECT_FALSE(noType.Has("content-type"));
}

TEST(DecodeProtoResp, ChoosesTheCodecByMediaType) {
  authentication::TokenData binary;
  binary.set_tachyonauthtoken("tok");
  binary.set_ttl(7);
  struct Case {
    std::string contentType;
    std::string body;
    std::string error;  // empty: decodes to token "tok", TTL 7
  };
  const std::vector<Case> cases = {
      {"application/x-protobuf", binary.SerializeAsString(), ""},
      {"application/json+protobuf", R"(["dG9r",7])", ""},
      {"text/plain; charset=utf-8", R"(["dG9r",7])", ""},
      {"Application/JSON+Protobuf; charset=UTF-8", R"(["dG9r",7])", ""},
      {"", "[]", "failed to parse content-type: mime: no media type"},
      {"application/json", "{}", "unknown content type application/json in response"},
  };
  for (const auto& c : cases) {
    authentication::TokenData out;
    auto st = decodeProtoResp(c.body, c.contentType, out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.contentType << ": " << st.error().message();
      EXPECT_EQ(out.tachyonauthtoken(), "tok") << c.contentType;
      EXPECT_EQ(out.ttl(), 7) << c.contentType;
    } else {
      ASSERT_FALSE(st) << c.contentType;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quolink::testing
