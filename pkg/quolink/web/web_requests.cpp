// WebRequests: web-client requests with retries, and typed responses.
#include "quolink/web/web_requests.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"
#include "base/timing.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quolink/events/errors.h"
#include "quolink/web/relay_headers.h"
#include "quoproto/authentication.pb.h"

namespace quolink {
namespace {

// A response body that keeps its request tied to the client's stop token for as long as it is in use,
// and lets go of the request's token with it.
class StoppableBody final : public BodyStream {
 public:
  StoppableBody(std::shared_ptr<BodyStream> inner, base::DoneRegistration stopReg, base::CancelFunc release)
      : inner_(std::move(inner)), stopReg_(std::move(stopReg)), release_(std::move(release)) {}
  ~StoppableBody() override {
    stopReg_.Stop();
    release_();
  }
  StoppableBody(const StoppableBody&) = delete;
  StoppableBody& operator=(const StoppableBody&) = delete;

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override { return inner_->Read(dst); }
  base::Result<std::string> ReadAll() override { return inner_->ReadAll(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<BodyStream> inner_;
  base::DoneRegistration stopReg_;
  base::CancelFunc release_;
};

// The media type of a Content-Type value, lower-cased, without its parameters. Only the shape that
// matters here is checked: a type/subtype of token characters.
base::Result<std::string> ParseMediaType(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty()) return base::Fail(base::Error::New("mime: no media type"));
  auto slash = type.find('/');
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
      if (c <= 0x20 || c >= 0x7f ||
          std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) {
    return base::Fail(base::Error::New("mime: expected token after slash"));
  }
  return base::LowerASCII(type);
}

constexpr auto kLongPollTimeout = std::chrono::minutes(30);
// The most of a stream's body held unread (libcurl hands over at most 16 KiB more at a time).
constexpr std::size_t kStreamBufferedBytes = 64 * 1024;

HTTPSettings LongPollSettings(HTTPSettings settings) {
  settings.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLongPollTimeout);
  return settings;
}

}  // namespace

WebRequests::WebRequests(std::shared_ptr<AuthData> auth, std::string apiKey, const HTTPSettings& settings,
                         StopSwitch& stop, base::Clock& clock, base::Logger logger)
    : auth_(std::move(auth)),
      apiKey_(std::move(apiKey)),
      stop_(stop),
      clock_(clock),
      logger_(std::move(logger)),
      http_(settings),
      lphttp_(LongPollSettings(settings)) {}

base::Status decodeProtoResp(std::string_view body, std::string_view contentType, google::protobuf::Message& target) {
  auto mediaType = ParseMediaType(contentType);
  if (!mediaType) return base::Fail(base::Error::Wrap("failed to parse content-type", mediaType.error()));
  if (*mediaType == "application/x-protobuf") {
    if (!target.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      return base::Fail(base::Error::New(
          fmt::format("proto: cannot parse invalid wire-format data into {}", std::string(target.GetTypeName()))));
    }
    return base::Ok();
  }
  if (*mediaType == "application/json+protobuf" || *mediaType == "text/plain") {
    return pblite::Unmarshal(body, target);
  }
  return base::Fail(base::Error::New(fmt::format("unknown content type {} in response", *mediaType)));
}

base::Result<HTTPResponse> WebRequests::makeProtobufHTTPRequest(const std::string& url,
                                                                const google::protobuf::Message& message,
                                                                std::string_view contentType) {
  return makeProtobufHTTPRequestContext(base::Context::Background(clock_), url, message, contentType, false);
}

base::Result<HTTPResponse> WebRequests::makeProtobufHTTPRequestContext(const base::Context& ctx, const std::string& url,
                                                                       const google::protobuf::Message& message,
                                                                       std::string_view contentType, bool longPoll) {
  std::string body;
  if (contentType == kContentTypeProtobuf) {
    if (!message.SerializeToString(&body)) {
      return base::Fail(
          base::Error::New(fmt::format("proto: cannot serialize {}", std::string(message.GetTypeName()))));
    }
  } else if (contentType == kContentTypePBLite) {
    auto text = pblite::Marshal(message);
    if (!text) return base::Fail(text.error());
    body = std::move(*text);
  } else {
    return base::Fail(base::Error::New(fmt::format("unknown request content type {}", contentType)));
  }

  const HTTPClient& transport = longPoll ? lphttp_ : http_;
  for (int attempt = 1;; ++attempt) {
    HTTPRequest request;
    request.Method = "POST";
    request.URL = url;
    request.Body = body;
    // A stream's body is read as it arrives; what a burst brings beyond this waits in the socket
    // until the reader has caught up, so a replay of many updates never piles up here.
    if (longPoll) request.MaxBufferedBody = kStreamBufferedBytes;
    util::BuildRelayHeaders(request.Header, apiKey_, contentType, "*/*");
    auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    auth_->AddCookiesToRequest(request, unixSeconds);

    // Disconnect ends the request wherever it waits, the reading of its body included: a half-open
    // connection never answers, and the client's HTTP settings may carry no overall time-out.
    auto [reqCtx, cancelReq] = base::WithCancel(ctx);
    base::DoneRegistration stopReg = stop_.stopToken().OnDone(cancelReq);
    // The transport wraps the token's error, so callers can test for cancellation.
    auto response = transport.Do(std::move(request), reqCtx);
    if (!response) {
      cancelReq();
      return base::Fail(response.error());
    }
    response->Body = std::make_shared<StoppableBody>(std::move(response->Body), std::move(stopReg), cancelReq);
    // The service's cookies are kept whatever the status, even when the whole call fails.
    auth_->UpdateCookiesFromResponse(*response);
    if (longPoll || response->StatusCode < 500 || attempt == 3) return response;

    auto retryIn = std::chrono::seconds(attempt);
    logger_.Debug()
        .Int("status_code", response->StatusCode)
        .Str("url", url)
        .Int("attempt", attempt)
        .Dur("retry_in", retryIn)
        .Msg("Server error from Google Messages, retrying in a while");
    response->Body->Close();
    auto [sleepCtx, cancelSleep] = base::WithCancel(ctx);
    base::DoneRegistration sleepStopReg = stop_.stopToken().OnDone(cancelSleep);
    auto slept = base::Sleep(sleepCtx, retryIn);
    cancelSleep();
    if (!slept) return base::Fail(slept.error());
  }
}

// Takes the response by value: it is read and closed here, whatever the outcome.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
base::Status WebRequests::typedHTTPResponseInto(HTTPResponse response, google::protobuf::Message& target) const {
  auto body = response.Body->ReadAll();
  response.Body->Close();
  if (!body) return base::Fail(base::Error::Wrap("failed to read response body", body.error()));
  std::string contentType = response.Header.Get("content-type");

  if (response.StatusCode >= 200 && response.StatusCode < 300) {
    auto st = decodeProtoResp(*body, contentType, target);
    if (logger_.Enabled(base::Level::Trace)) {
      logger_.Trace()
          .Int("status_code", response.StatusCode)
          .Str("url", response.URL)
          .Uint("response_body_len", body->size())
          .Bool("parsed_has_unknown_fields", !target.GetReflection()->GetUnknownFields(target).empty())
          .Str("parsed_data_type", std::string(target.GetTypeName()))
          .Msg("HTTP request to Google Messages succeeded");
    }
    return st;
  }

  events::HTTPError httpErr{"", response, *body};
  httpErr.Resp.Body.reset();  // read and closed above; the record keeps the bytes instead
  authentication::ErrorResponse errResp;
  auto parsed = decodeProtoResp(*body, contentType, errResp);
  if (!parsed || errResp.message().empty()) {
    auto line = logger_.Debug();
    line.Int("status_code", response.StatusCode).Str("url", response.URL).Uint("response_body_len", body->size());
    if (!parsed) line.Str("proto_parse_err", parsed.error().message());
    line.Msg("HTTP request to Google Messages failed");
    return base::Fail(events::MakeHTTPError(std::move(httpErr)));
  }
  logger_.Debug()
      .Int("status_code", response.StatusCode)
      .Str("url", response.URL)
      .Uint("response_body_len", body->size())
      .Int("response_error_type", errResp.type())
      .Msg("HTTP request to Google Messages failed");
  return base::Fail(events::MakeRequestError(events::RequestError{std::move(errResp), std::move(httpErr)}));
}

}  // namespace quolink
