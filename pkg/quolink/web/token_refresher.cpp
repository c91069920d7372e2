// Token refresh: when it is due, the signed RegisterRefresh request, and which failures are fatal.
#include "quolink/web/token_refresher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/uuid.h"
#include "crypto/hash.h"
#include "quolink/events/errors.h"
#include "quolink/session/settings.h"
#include "quoproto/fixed_records.h"

namespace quolink {
namespace {

constexpr auto kRefreshMargin = std::chrono::hours(1);
constexpr auto kDefaultValidity = std::chrono::hours(24);
// The longest lifetime taken from the service (real tokens live about a day). Longer values are cut
// to it before they are turned into an expiry, which would overflow past about 106 days.
constexpr auto kMaxValidity = std::chrono::hours(24 * 30);

std::string URLBase64(const std::string& bytes) {
  return base::Base64URLEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

bool isFatalRefreshError(const base::Error& err) {
  if (err.Is(events::EntityNotFoundError()) || err.Is(events::InvalidCredentialsError())) return true;
  if (const auto* httpErr = err.As<events::HTTPError>()) {
    int status = httpErr->Resp.StatusCode;
    return status == 401 || status == 403 || status == 404;
  }
  return false;
}

TokenRefresher::TokenRefresher(WebRequests& requests, std::shared_ptr<AuthData> auth, std::optional<PushKeys> pushKeys,
                               base::Clock& clock, base::Logger logger, const EventSink& events)
    : requests_(requests),
      auth_(std::move(auth)),
      pushKeys_(std::move(pushKeys)),
      clock_(clock),
      logger_(std::move(logger)),
      events_(events) {}

base::Status TokenRefresher::refreshAuthToken(const std::optional<PushKeys>& keys) {
  auto browser = auth_->Browser();
  if (!browser) return base::Ok();
  TachyonToken current = auth_->Token();
  base::WallTime now = clock_.Now();
  // A zero expiry is always due, and so is exactly one hour left.
  if (!keys && !current.TachyonExpiry.IsZero() && current.TachyonExpiry.Time - now > kRefreshMargin) {
    return base::Ok();
  }

  std::string requestID = base::UUID::NewRandom().String();
  auto unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t timestamp = unixMillis * 1000;

  auto jwk = auth_->RefreshKey();
  if (!jwk) return base::Fail(base::Error::New("no refresh key"));
  auto key = jwk->GetPrivateKey();
  if (!key) return base::Fail(key.error());
  auto signature = key->SignSHA256DER(crypto::AsBytes(fmt::format("{}:{}", requestID, timestamp)));
  if (!signature) return base::Fail(signature.error());

  const std::optional<PushKeys>& push = keys ? keys : pushKeys_;

  logger_.Debug()
      .Str("tachyon_expiry", current.TachyonExpiry.RFC3339())
      .Bool("force_refresh", keys.has_value())
      .Bool("include_push_keys", push.has_value())
      .Msg("Refreshing auth token");

  authentication::RegisterRefreshRequest request;
  auto* auth = request.mutable_messageauth();
  auth->set_requestid(requestID);
  auth->set_network(auth_->AuthNetwork());
  auth->set_tachyonauthtoken(std::string(current.TachyonAuthToken.View()));
  *auth->mutable_configversion() = quoproto::MakeConfigVersion();
  *request.mutable_currbrowserdevice() = *browser;
  request.set_unixtimestamp(timestamp);
  request.set_signature(std::string(signature->begin(), signature->end()));
  request.mutable_parameters()->mutable_emptyarr();
  if (push) {
    auto* more = request.mutable_parameters()->mutable_moreparameters();
    more->set_three(3);
    auto* reg = more->mutable_pushreg();
    reg->set_type("messages_web");
    reg->set_url(push->URL);
    reg->set_p256dh(URLBase64(push->P256DH));
    reg->set_auth(URLBase64(push->Auth));
  }
  request.set_messagetype(2);

  auto response = requests_.typedRequestWithin<authentication::RegisterRefreshResponse>(
      kRefreshRequestTimeout, AccountAPIBase() + std::string(kRegisterRefreshPath), request, kContentTypePBLite);
  if (!response) return base::Fail(response.error());
  if (!response->has_tokendata() || response->tokendata().tachyonauthtoken().empty()) {
    return base::Fail(base::Error::New("no tachyon auth token in refresh response"));
  }
  updateTachyonAuthToken(&response->tokendata());
  events_.triggerEvent(events::AuthTokenRefreshed{});
  return base::Ok();
}

void TokenRefresher::updateTachyonAuthToken(const authentication::TokenData* data) {
  std::int64_t ttl = data != nullptr ? data->ttl() : 0;
  // No lifetime, or a negative one (an expiry in the past would have every loop refresh at once),
  // means the default.
  std::chrono::microseconds validFor = kDefaultValidity;
  if (ttl > 0) validFor = std::min<std::chrono::microseconds>(std::chrono::microseconds(ttl), kMaxValidity);
  TachyonToken token;
  token.TachyonAuthToken = data != nullptr ? base::SecretBytes(data->tachyonauthtoken()) : base::SecretBytes();
  // The wall clock's own resolution: microseconds with libc++, nanoseconds with libstdc++.
  token.TachyonExpiry = Timestamp::UTC(std::chrono::time_point_cast<base::WallTime::duration>(clock_.Now() + validFor));
  token.TachyonTTL = validFor.count();
  std::string expiry = token.TachyonExpiry.RFC3339();
  // Token, expiry and lifetime are replaced in one step: readers see all old or all new.
  auth_->SetToken(std::move(token));
  logger_.Debug().Str("tachyon_expiry", expiry).Int("valid_for", ttl).Msg("Updated tachyon token");
}

}  // namespace quolink
