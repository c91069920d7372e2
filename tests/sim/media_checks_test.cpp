// The simulator's media endpoint finds what a client gets wrong in its media requests.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <set>

#include "base/base64.h"
#include "client_fixture.h"
#include "quolink/media/media_headers.h"
#include "quolink/web/relay_headers.h"

namespace quolink::testing {
namespace {

// Sends hand-built upload requests to the simulator over HTTP and compares the problems it records
// with the expected texts. SetUp provisions a session, StartBody turns that session's token and
// phone into a matching start body, and Send hands a request to the HTTP client. The verdict is
// not in the response: a test sends first and then reads the findings back through Problems. A
// finalize needs the upload URL from its start's response, so those two requests must run in that
// order.
class MediaChecksTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sim_->Post("/media/mode", nlohmann::json::object());
    Provision();
  }

  // A correct start body for the provisioned session.
  std::string StartBody(const std::string& network = "") {
    client::StartMediaUploadRequest req;
    req.set_attachmenttype(1);
    req.mutable_authdata()->set_requestid(base::UUID::NewRandom().String());
    req.mutable_authdata()->set_tachyonauthtoken(std::string(auth_->Token().TachyonAuthToken.View()));
    // The default "" leaves the field unset, which is the correct form; passing "GDitto" produces
    // the network finding in the table below.
    if (!network.empty()) req.mutable_authdata()->set_network(network);
    *req.mutable_authdata()->mutable_configversion() = quoproto::MakeConfigVersion();
    *req.mutable_mobile() = *auth_->Mobile();
    return base::Base64Encode(req.SerializeAsString());
  }

  // A set folds repeated problems into one, so a count of 1 means the problem was recorded at
  // least once, not exactly once.
  std::set<std::string> Problems() {
    std::set<std::string> out;
    for (const auto& f : sim_->Findings()) out.insert(f["problem"].get<std::string>());
    return out;
  }

  // Takes the request by value and moves it on, so whatever a test needs later, such as the URL,
  // must be kept separately.
  base::Result<HTTPResponse> Send(HTTPRequest req) { return http_.Do(std::move(req), nullptr); }

  HTTPClient http_{HTTPSettings{}};
};

TEST_F(MediaChecksTest, CorrectStartHasNoFindings) {
  HTTPRequest req;
  req.URL = sim_->Relay() + "/upload";
  util::BuildUploadHeaders(req.Header, "31", "start", "", "image/png", "resumable");
  req.Body = StartBody();
  auto res = Send(std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Header.Get("x-goog-upload-chunk-granularity"), "262144");
  // Compares the whole list, so any finding at all fails the test, not just an expected kind.
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(MediaChecksTest, WrongRequestsBecomeFindings) {
  struct Case {
    std::string name;
    std::function<void(HTTPRequest&)> spoil;
    std::string problem;
  };
  const Case cases[] = {
      {"relay headers instead of media headers",
       [](HTTPRequest& r) { util::BuildRelayHeaders(r.Header, kWebClientAPIKey, "application/x-protobuf", "*/*"); },
       "header x-goog-api-key sent, expected none"},
      {"no accept-encoding", [](HTTPRequest& r) { r.Header.Del("accept-encoding"); }, "header accept-encoding missing"},
      {"a cookie", [](HTTPRequest& r) { r.Header.Set("cookie", "SID=x"); }, "header cookie sent, expected none"},
      {"offset on the start", [](HTTPRequest& r) { r.Header.Set("x-goog-upload-offset", "0"); },
       "header x-goog-upload-offset sent, expected none"},
      {"the account origin", [](HTTPRequest& r) { r.URL = sim_->Account() + "/upload"; },
       "media request sent to the account origin, expected the relay origin"},
      {"wrong network", [this](HTTPRequest& r) { r.Body = StartBody("GDitto"); }, "network \"GDitto\", expected \"\""},
      {"body not base64", [](HTTPRequest& r) { r.Body = "%%%"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Post("/reset");
    HTTPRequest req;
    req.URL = sim_->Relay() + "/upload";
    util::BuildUploadHeaders(req.Header, "31", "start", "", "image/png", "resumable");
    req.Body = StartBody();
    c.spoil(req);
    ASSERT_TRUE(Send(std::move(req)));
    auto problems = Problems();
    if (c.problem.empty()) {
      EXPECT_FALSE(problems.empty());
    } else {
      EXPECT_EQ(problems.count(c.problem), 1u) << sim_->Findings().dump();
    }
  }
}

TEST_F(MediaChecksTest, FinalizeMustMatchItsStart) {
  HTTPRequest start;
  start.URL = sim_->Relay() + "/upload";
  util::BuildUploadHeaders(start.Header, "5", "start", "", "image/png", "resumable");
  start.Body = StartBody();
  auto started = Send(std::move(start));
  ASSERT_TRUE(started);
  std::string url = started->Header.Get("x-goog-upload-url");

  HTTPRequest finalize;
  finalize.URL = url;
  // Announces another length and type than the start, and sends what is no sealed file.
  util::BuildUploadHeaders(finalize.Header, "4", "upload, finalize", "0", "image/gif", "");
  // These 4 bytes agree with this request's own header "4" but not with the start's "5", so header
  // and body are reported separately.
  finalize.Body = "abcd";
  ASSERT_TRUE(Send(std::move(finalize)));
  auto problems = Problems();
  EXPECT_EQ(problems.count("header x-goog-upload-header-content-length is \"4\", expected \"5\""), 1u);
  EXPECT_EQ(problems.count("header x-goog-upload-header-content-type is \"image/gif\", expected \"image/png\""), 1u);
  EXPECT_EQ(problems.count("body of 4 bytes, the start announced \"5\""), 1u);
  EXPECT_EQ(problems.count("body is not a sealed media file"), 1u);

  // A second finalize of the same upload is refused and found.
  HTTPRequest again;
  again.URL = url;
  util::BuildUploadHeaders(again.Header, "2", "upload, finalize", "0", "image/png", "");
  // The explicit length 2 keeps the leading zero byte; without it the string would end there and
  // be empty.
  again.Body = std::string("\x00\x0f", 2);
  auto res = Send(std::move(again));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 404);
  // "upload_id=" has 10 characters, so the id starts 10 after the match and runs to the first '&'.
  // With "upload_id=abc&" the length is 13 - 10 = 3, giving abc. The {:?} format adds the quotes.
  EXPECT_EQ(Problems().count(
                fmt::format("finalize of unknown or finished upload {:?}",
                            url.substr(url.find("upload_id=") + 10, url.find('&') - url.find("upload_id=") - 10))),
            1u);
}

}  // namespace
}  // namespace quolink::testing
