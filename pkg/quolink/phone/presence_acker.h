// PresenceAcker: answers the phone's browser-presence checks, each on a task of its own, so that the
// stream reader that saw the check never waits for a request.
#pragma once

#include "base/logger.h"
#include "quolink/incoming/incoming_collaborators.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/stop_switch.h"
#include "quolink/session/task_group.h"

namespace quolink {

class PresenceAcker final : public BrowserPresence {
 public:
  // Each answer goes out on the client's stop token, so a disconnect cuts it short.
  PresenceAcker(SessionHandler& handler, StopTokenSource& stop, base::Logger logger)
      : handler_(handler), stop_(stop), logger_(std::move(logger)) {}
  PresenceAcker(const PresenceAcker&) = delete;
  PresenceAcker& operator=(const PresenceAcker&) = delete;

  // Sends ACK_BROWSER_PRESENCE on a task of its own; a failure is only logged.
  void ackBrowserPresence() override;
  // Joins the answers still running but the calling task's.
  void waitTasks() { tasks_.WaitOthers(); }

 private:
  SessionHandler& handler_;
  StopTokenSource& stop_;
  base::Logger logger_;
  TaskGroup tasks_;  // last: joined before anything it uses goes away
};

}  // namespace quolink
