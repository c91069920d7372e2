// What the pairing parts need from their client, as narrow interfaces the client implements.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/result.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/phone/session_handler.h"
#include "quoproto/authentication.pb.h"

namespace quolink::pair {

// One request to the service through the client's HTTP layer (web-client headers, cookies, retries
// of server errors) with its typed answer.
class ServiceRequests {
 public:
  // How the request body is written: binary protocol buffer or pblite.
  enum class BodyForm { Binary, PBLite };

  virtual ~ServiceRequests() = default;
  // POSTs `request` to `url` in the given form and decodes a 2xx answer into `response`; anything
  // else is the HTTP layer's error.
  [[nodiscard]] virtual base::Status call(const base::Context& ctx, const std::string& url,
                                          const google::protobuf::Message& request, BodyForm form,
                                          google::protobuf::Message& response) = 0;
};

// The client's session: its token, its receive loop.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Stores a service token with its lifetime and expiry (a null record is an empty token).
  virtual void updateTachyonAuthToken(const authentication::TokenData* data) = 0;
  // Starts a receive loop that is not logged in (no pinger, no listen errors) on a task of the
  // client's. `onFirstOpen`, when set, runs once on a task of its own after the first stream opened.
  virtual void startNotLoggedInLongPoll(const base::Context& ctx, std::function<void()> onFirstOpen) = 0;
  // Replaces the running loop by a logged-in one.
  [[nodiscard]] virtual base::Status reconnect() = 0;
};

// Requests to the phone (Google-account pairing only).
class PhoneRequests {
 public:
  virtual ~PhoneRequests() = default;
  // Registers the waiter, sends, and waits without a time-out of its own for the answer, the
  // token's end, or the client's disconnect (ErrDisconnectedBeforeResponse).
  [[nodiscard]] virtual base::Result<IncomingRPCMessage> sendAwaited(const base::Context& ctx,
                                                                     const PhoneRequestParams& params) = 0;
  [[nodiscard]] virtual base::Status sendNoResponse(const base::Context& ctx, const PhoneRequestParams& params) = 0;
};

// Revokes a QR-code pairing with the relay: how a session without cookies is unpaired.
class RelayUnpairing {
 public:
  virtual ~RelayUnpairing() = default;
  // Nothing to revoke (never paired) is no error.
  [[nodiscard]] virtual base::Status revokeRelayPairing() = 0;
};

}  // namespace quolink::pair
