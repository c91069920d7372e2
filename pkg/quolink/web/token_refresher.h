// TokenRefresher: keeps the session's service token fresh: when a refresh is due, the signed
// RegisterRefresh request, storing the new token, and which failures end the session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/events/events.h"
#include "quolink/session/auth_data.h"
#include "quolink/web/web_requests.h"
#include "quoproto/authentication.pb.h"

namespace quolink {

// A web-push subscription sent with token refreshes. Not persisted.
struct PushKeys {
  std::string URL;
  std::string P256DH;  // bytes
  std::string Auth;    // bytes
};

// A refresh runs inside Connect on the caller's thread (the bridge's worker): the request, its
// retries and its answer get this long before the refresh fails as a transient error.
inline constexpr base::Duration kRefreshRequestTimeout = std::chrono::seconds(30);

class TokenRefresher {
 public:
  // Every collaborator must outlive the refresher. `pushKeys` go out with every refresh.
  TokenRefresher(WebRequests& requests, std::shared_ptr<AuthData> auth, std::optional<PushKeys> pushKeys,
                 base::Clock& clock, base::Logger logger, const EventSink& events);

  // Refreshes when the token has an hour or less left (or no expiry), or always when `keys` are
  // given (they replace the stored push keys for this request). AuthTokenRefreshed follows success.
  [[nodiscard]] base::Status refreshAuthToken(const std::optional<PushKeys>& keys = std::nullopt);
  // Stores a token; a null record counts as an empty token with TTL 0 (24 hours).
  void updateTachyonAuthToken(const authentication::TokenData* data);

 private:
  WebRequests& requests_;
  std::shared_ptr<AuthData> auth_;
  std::optional<PushKeys> pushKeys_;
  base::Clock& clock_;
  base::Logger logger_;
  const EventSink& events_;
};

// True for refresh errors that end the session: the service's not-found and invalid-credentials
// answers, and HTTP 401, 403 and 404.
bool isFatalRefreshError(const base::Error& err);

}  // namespace quolink
