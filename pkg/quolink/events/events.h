// Every event the library hands to its host, gathered in one variant.
//
// The host handles them with std::visit, so a new kind of event fails to compile until it is handled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/conversations.pb.h"
#include "quoproto/events.pb.h"
#include "quoproto/settings.pb.h"

namespace quolink::events {

// A token refresh succeeded; the authentication state changed and should be stored.
struct AuthTokenRefreshed {};

// Pairing completed. QRData is present after QR-code pairing only.
struct PairSuccessful {
  std::string PhoneID;
  std::optional<authentication::PairedData> QRData;
};

// The receive loop stopped for good.
struct ListenFatalError {
  base::Error Error;
};

// A receive attempt failed; the loop retries.
struct ListenTemporaryError {
  base::Error Error;
};

struct ListenRecovered {};
struct PhoneNotResponding {};
struct PhoneRespondingAgain {};

// A ping failed; ErrorCount 0 when the session activation after connecting failed.
struct PingFailed {
  base::Error Error;
  int ErrorCount = 0;
};

struct NoDataReceived {};
struct GaiaLoggedOut {};

struct AccountChange {
  ::events::AccountChangeOrSomethingEvent Event;
  // True when the notice came from the secondary encrypted field of a data event.
  bool IsFake = false;
};

// Old events were still pending 2 s after the stream first opened; the session activation that
// follows may fail.
struct HackySetActiveMayFail {};

// A message from the phone with the whole decrypted event it came in.
struct WrappedMessage {
  conversations::Message Message;
  bool IsOld = false;
  std::string Data;
};

using Event =
    std::variant<AuthTokenRefreshed, PairSuccessful, ListenFatalError, ListenTemporaryError, ListenRecovered,
                 PhoneNotResponding, PhoneRespondingAgain, PingFailed, NoDataReceived, GaiaLoggedOut, AccountChange,
                 HackySetActiveMayFail, conversations::Conversation, WrappedMessage, ::events::UserAlertEvent,
                 settings::Settings, ::events::TypingData, authentication::RevokePairData>;

// The host's callback. Called synchronously on the library's tasks, possibly several at once.
using EventHandler = std::function<void(const Event&)>;

}  // namespace quolink::events

namespace quolink {

// Where the parts of a client hand their events: the host's handler, behind the client.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void triggerEvent(const events::Event& event) const = 0;
};

}  // namespace quolink
