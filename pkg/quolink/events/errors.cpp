// Texts and matching rules of the library's error records.
#include "quolink/events/errors.h"

#include <fmt/format.h>

namespace quolink::events {

// Formats the texts of the error records, wraps the records into base::Error values and decides
// when two service errors count as the same. Predefined records pass through MakeRequestError just
// as others do, so RequestError::Is can compare them by type and text. The shared values are
// function-local statics, built on the first call and returned by reference.
std::string HTTPError::message() const {
  if (!Action.empty()) return fmt::format("http {} while {}", Resp.StatusCode, Action);
  return fmt::format("unexpected http {}", Resp.StatusCode);
}

// Status 404 with type 5 gives "HTTP 404: 5: " and the text; missing Data reads as type 0 with
// empty text.
std::string RequestError::message() const {
  std::int64_t type = Data ? Data->type() : 0;
  std::string text = Data ? Data->message() : std::string();
  if (HTTP) return fmt::format("HTTP {}: {}: {}", HTTP->Resp.StatusCode, type, text);
  return fmt::format("{}: {}", type, text);
}

bool RequestError::Is(const base::Error& target) const {
  const RequestError* other = target.As<RequestError>();
  // Without a RequestError on the other side the chain walk goes on to our HTTPError, our cause.
  if (other == nullptr) return false;
  // HTTP takes no part; two records without Data compare equal, as both become type 0 with empty
  // text.
  std::int64_t myType = Data ? Data->type() : 0;
  std::int64_t otherType = other->Data ? other->Data->type() : 0;
  const std::string empty;
  const std::string& myText = Data ? Data->message() : empty;
  const std::string& otherText = other->Data ? other->Data->message() : empty;
  return myType == otherType && myText == otherText;
}

base::Error MakeHTTPError(HTTPError record) { return base::Error::FromRecord(std::move(record)); }

base::Error MakeRequestError(RequestError record) {
  if (record.HTTP) {
    // Copied out before record is moved from, so the record keeps its own HTTP part beside the
    // cause.
    base::Error cause = MakeHTTPError(*record.HTTP);
    return base::Error::FromRecord(std::move(record), &cause);
  }
  return base::Error::FromRecord(std::move(record));
}

namespace {

base::Error Predefined(std::int64_t type, std::string_view text) {
  authentication::ErrorResponse data;
  data.set_type(type);
  data.set_message(std::string(text));
  return MakeRequestError(RequestError{std::move(data), std::nullopt});
}

}  // namespace

// Type 5 with a different text does not match this value.
const base::Error& EntityNotFoundError() {
  static const base::Error err = Predefined(5, kEntityNotFoundMessage);
  return err;
}

const base::Error& InvalidCredentialsError() {
  static const base::Error err = Predefined(16, kInvalidCredentialsMessage);
  return err;
}

const base::Error& ErrNilClient() {
  static const base::Error err = base::Error::New("client is nil");
  return err;
}

const base::Error& ErrPhoneNoResponse() {
  static const base::Error err = base::Error::New("phone did not respond to request");
  return err;
}

const base::Error& ErrDisconnectedBeforeResponse() {
  static const base::Error err = base::Error::New("client disconnected before response was received");
  return err;
}

}  // namespace quolink::events
