// What tests may see of a Client's insides: the parts it wires and the tasks they hold; what they may
// do as its own tasks do: reconnect, ask the phone directly; and what they may swap: the action after
// the first open of a stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quolink/client/client.h"
#include "quolink/liveness/phone_watch.h"
#include "quolink/longpoll/receive_loop.h"
#include "quolink/phone/post_connect.h"
#include "quolink/phone/session_handler.h"
#include "quolink/web/token_refresher.h"

namespace quolink {

class ClientTestPeer {
 public:
  // Loop and after-first-open tasks started and not yet joined.
  static std::size_t heldLoopTasks(const Client& c) { return c.receiveLoop_->heldTasks(); }
  // Those of them still running.
  static std::size_t runningLoopTasks(const Client& c) { return c.receiveLoop_->runningTasks(); }
  // The listen id of the receive loop's current run; every run takes a new one.
  static std::int64_t listenID(const Client& c) { return c.receiveLoop_->listenID(); }
  // The count of old events the current stream announced, which incoming handling counts down.
  static std::int32_t skipCount(const Client& c) { return c.skipCount_.load(); }
  // Reconnects as a pinger's recovery does, from one of the client's own tasks.
  static base::Status reconnectFromTask(Client& c, const base::Context& ctx) { return c.reconnectFromTask(ctx); }
  // Replaces what runs after the first open of each logged-in loop (null: nothing); before Connect.
  static void setAfterFirstOpen(Client& c, FirstOpenAction* action) { c.afterFirstOpen_ = action; }

  // The parts themselves, for requests and checks the Client's operations do not offer.
  static SessionHandler& sessionHandler(Client& c) { return *c.sessionHandler_; }
  static PhoneWatch& phoneWatch(Client& c) { return *c.phoneWatch_; }
  static TokenRefresher& tokenRefresher(Client& c) { return *c.tokenRefresher_; }
};

}  // namespace quolink
