// DittoPinger: pings the phone every minute while one logged-in long-poll run lasts, counts the
// missed answers and escalates: re-arm the phone's event subscription, then reconnect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "quolink/liveness/liveness.h"
#include "quolink/longpoll/loop_collaborators.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/task_group.h"

namespace quolink {

class PhoneWatch;

class DittoPinger final : public RunPinger {
 public:
  // Nothing runs until Start. `stop` is the long-poll run's lifetime: done when the run ends.
  DittoPinger(PhoneWatch& client, const base::Context& stop, base::Logger log, base::Context ctx,
              base::Context reconnectCtx);
  // Stops the pinger and joins every task it started.
  ~DittoPinger() override;
  DittoPinger(const DittoPinger&) = delete;
  DittoPinger& operator=(const DittoPinger&) = delete;

  // Runs Loop on a task of its own.
  void Start();
  // Pings every pingInterval, or at once on a short-circuit signal, until stop.
  void Loop();
  void Ping(std::uint64_t pingID, base::Duration timeout, const std::shared_ptr<Resetter>& r);
  void OnRespond(std::uint64_t pingID, base::Duration duration, const std::shared_ptr<Resetter>& r);

  // Ends the pinger early (as if its run ended) and joins its tasks.
  void Stop();

  bool recovering() const { return recovering_.load(); }
  // Tasks of this pinger still running (Loop, ping waits, the recovery loop).
  std::size_t runningTasks() const { return tasks_.Running(); }
  // Waits (real time, for tests) until those tasks have ended by themselves.
  bool waitTasksEnded(std::chrono::milliseconds limit) { return tasks_.WaitUntilIdle(limit); }

 private:
  struct PingWait;

  void WaitForResponse(std::uint64_t pingID, const std::string& requestID, base::MonoTime start,
                       const std::shared_ptr<ResponseQueue>& queue, base::Duration timeout,
                       const std::shared_ptr<Resetter>& r, const std::shared_ptr<PingWait>& wait,
                       const base::Context& wakeCtx);
  // The part of a missed ping that runs at the very moment its time-out fires (see PingWait).
  void recordTimeout(PingWait& wait);
  void OnTimeout(std::uint64_t pingID, bool urgent, const std::shared_ptr<Resetter>& r, const PingWait& wait);
  bool claimRecovery();
  void startRecovery(const std::shared_ptr<Resetter>& r);
  void recoveryLoop(const std::shared_ptr<Resetter>& r);

  PhoneWatch& client_;
  base::Clock& clock_;
  const base::Duration pingInterval_;
  const int alertTimeoutCount_;
  std::atomic<bool> recovering_{false};
  base::Context stop_;
  base::CancelFunc stopSelf_;
  base::Logger log_;
  base::Context ctx_;
  base::Context reconnectCtx_;
  TaskGroup tasks_;  // last: joined before anything it uses goes away
};

}  // namespace quolink
