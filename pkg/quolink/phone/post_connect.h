// The sequence that follows the first open of a logged-in receive stream: let old events drain,
// acknowledge what came, activate the session and, at most once an hour, ask whether the phone's
// messaging app is the default SMS app.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "quolink/events/events.h"
#include "quolink/phone/ping_nudge.h"
#include "quolink/phone/session_handler.h"

namespace quolink {

// What runs once per logged-in receive loop after its first stream opened, on a task of its own;
// `stop` is done when the client disconnects.
class FirstOpenAction {
 public:
  virtual ~FirstOpenAction() = default;
  virtual void afterFirstOpen(const base::Context& stop) = 0;
};

class PostConnect final : public FirstOpenAction {
 public:
  // `skipCount` is the receive stream's count of old events still announced.
  PostConnect(SessionHandler& handler, PingNudge& nudge, const EventSink& events,
              const std::atomic<std::int32_t>& skipCount, base::Clock& clock, base::Logger logger);

  // Every wait and request ends when `stop` is done. A failed activation is reported as PingFailed.
  void afterFirstOpen(const base::Context& stop) override;

  // True, and the check time moved to now, when the last check is an hour old or there was none.
  bool shouldCheckBugleDefault();

 private:
  SessionHandler& handler_;
  PingNudge& nudge_;
  const EventSink& events_;
  const std::atomic<std::int32_t>& skipCount_;
  base::Clock& clock_;
  base::Logger logger_;
  std::mutex bugleDefaultCheckLock_;  // guards lastBugleDefaultCheck_ only
  std::optional<base::MonoTime> lastBugleDefaultCheck_;
};

}  // namespace quolink
