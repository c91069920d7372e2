// What tests may see of a Client's insides: the tasks it holds; what they may do as its own tasks
// do: reconnect; and what they may swap: the action after the first open of a stream.
#pragma once

#include <cstddef>

#include "quolink/client/client.h"
#include "quolink/phone/post_connect.h"

namespace quolink {

class ClientTestPeer {
 public:
  // Loop and after-first-open tasks started and not yet joined.
  static std::size_t heldLoopTasks(const Client& c) { return c.receiveLoop_->heldTasks(); }
  // Those of them still running.
  static std::size_t runningLoopTasks(const Client& c) { return c.receiveLoop_->runningTasks(); }
  // Reconnects as a pinger's recovery does, from one of the client's own tasks.
  static base::Status reconnectFromTask(Client& c, const base::Context& ctx) { return c.reconnectFromTask(ctx); }
  // Replaces what runs after the first open of each logged-in loop (null: nothing); before Connect.
  static void setAfterFirstOpen(Client& c, FirstOpenAction* action) { c.afterFirstOpen_ = action; }
};

}  // namespace quolink
