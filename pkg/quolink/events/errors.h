// Error records and error values the library hands to its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quolink/http/http_transport.h"
#include "quoproto/authentication.pb.h"

namespace quolink::events {

// A response outside 200–299. Resp holds the status and headers (its body has been read into Body).
struct HTTPError {
  std::string Action;
  HTTPResponse Resp;
  std::string Body;

  std::string message() const;
};

// A failed call whose body held the service's ErrorResponse. Unwraps to its HTTPError when set.
//
// Matching: it "is" another error when that error, or one it wraps, is a RequestError with the same
// type number and message text; so a service answer matches the predefined values below whatever
// the HTTP status was.
struct RequestError {
  std::optional<authentication::ErrorResponse> Data;
  std::optional<HTTPError> HTTP;

  std::string message() const;
  bool Is(const base::Error& target) const;
};

// Builds the base::Error of a RequestError, chaining its HTTPError as the cause when present.
base::Error MakeRequestError(RequestError record);
base::Error MakeHTTPError(HTTPError record);

// The service's text for requests without valid credentials. The whole text takes part in matching.
inline constexpr std::string_view kInvalidCredentialsMessage =
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
    "valid authentication credential. See https://developers.google.com/identity/sign-in/web/"
    "devconsole-project.";
inline constexpr std::string_view kEntityNotFoundMessage = "Requested entity was not found.";

// Predefined service errors that end a session when a token refresh meets them.
const base::Error& EntityNotFoundError();
const base::Error& InvalidCredentialsError();

// Shared error values of the library.
const base::Error& ErrNilClient();
const base::Error& ErrPhoneNoResponse();
const base::Error& ErrDisconnectedBeforeResponse();

}  // namespace quolink::events
