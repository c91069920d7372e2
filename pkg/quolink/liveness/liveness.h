// Phone liveness bookkeeping: the liveness record, the resetter of a ping chain, ping ids, the
// data-receive deadline and the pinger's short-circuit signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "quolink/phone/ping_nudge.h"

namespace quolink {

inline constexpr base::Duration kPingInterval = std::chrono::seconds(60);
inline constexpr int kAlertTimeoutCount = 4;
inline constexpr base::Duration kDataReceiveCheckInterval = std::chrono::seconds(10500);  // 2 h 55 min
inline constexpr base::Duration kFirstDataReceiveCheck = std::chrono::minutes(10);
inline constexpr base::Duration kPingTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kUrgentPingTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kMinPingSpacing = std::chrono::seconds(30);
inline constexpr base::Duration kFirstRecoveryInterval = std::chrono::seconds(60);
inline constexpr base::Duration kMaxRecoveryInterval = std::chrono::seconds(3840);  // 64 min
inline constexpr base::Duration kResetterCloseDelay = std::chrono::seconds(5);

// The next ping id of the process: shared by every pinger of every client, starting at 1. Only logs
// show it.
std::uint64_t nextPingID();

// What a sign of life from the phone changed.
struct LivenessChange {
  bool wasNotResponding = false;  // PhoneNotResponding had been emitted
  bool hadFailures = false;       // some ping was missed or unsent, or the alert was out
  bool needsCatchUp = false;      // the alert was out or two pings in a row were missed
};

// A one-shot signal that the phone answered, shared by the pings of one chain (a normal or urgent
// ping and the recovery pings that follow it). C is closed 5 s after the first Done, so the other
// waits of the chain end a little after the phone showed life.
class Resetter {
 public:
  explicit Resetter(base::Clock& clock);
  Resetter(const Resetter&) = delete;
  Resetter& operator=(const Resetter&) = delete;

  // Only the first call has an effect.
  void Done();
  // Done (cancelled) once closed.
  const base::Context& C() const { return c_; }
  bool isDone() const { return d_.load(); }

 private:
  Resetter(base::Clock& clock, std::pair<base::Context, base::CancelFunc> closable);

  base::Clock& clock_;
  base::Context c_;
  base::CancelFunc close_;
  std::atomic<bool> d_{false};
  std::mutex mu_;  // guards timer_
  base::Timer timer_;
};

// The client's record of whether the phone answers. Outlives reconnects. Every operation takes
// `lock_` for its whole run and nothing else; `currentReset` has a lock of its own.
class PhoneLiveness {
 public:
  explicit PhoneLiveness(base::Clock& clock) : clock_(clock) {}

  LivenessChange onLiveness();
  // The count after the increment, and whether PhoneNotResponding is due now.
  std::pair<int, bool> onTimeout(int alertCount);
  int timeoutCount();
  // Raises sendFails and returns the new count.
  int onSendFailed();

  bool canDoRecovery();
  void startRecovery();
  base::Duration getRecoveryInterval();
  void advanceRecoveryInterval();

  // Test and set of lastPingTime: the start of the new ping, or (when the last one went out less
  // than `spacing` ago) nothing and the wall time of the last one.
  struct PingSlot {
    std::optional<base::MonoTime> start;
    base::WallTime lastPingWall{};
  };
  PingSlot tryStartPing(base::Duration spacing);

  void setCurrentReset(std::shared_ptr<Resetter> r);
  std::shared_ptr<Resetter> currentReset();

  bool firstPingDone();
  bool notRespondingSent();
  int sendFails();

 private:
  base::Clock& clock_;
  std::mutex lock_;
  bool firstPingDone_ = false;
  std::optional<base::MonoTime> lastPingTime_;
  base::WallTime lastPingWall_{};
  int timeouts_ = 0;
  int sendFails_ = 0;
  bool notRespondingSent_ = false;
  base::Duration recoveryInterval_{0};
  std::optional<base::MonoTime> lastRecoveryReconnect_;

  // Read and replaced whole; never held together with lock_.
  std::mutex currentResetLock_;
  std::shared_ptr<Resetter> currentReset_;
};

// When the data-receive check is next due; zero (never set) at first. Guarded by its own lock
// (nextDataReceiveCheckLock).
class DataReceiveDeadline {
 public:
  explicit DataReceiveDeadline(base::Clock& clock) : clock_(clock) {}
  // Moves the deadline to now + d unless it is already later; it never moves earlier.
  void bump(base::Duration d);
  // False while the deadline is in the future; otherwise moves it to now + interval and says true.
  bool shouldCheck(base::Duration interval);

 private:
  base::Clock& clock_;
  std::mutex nextDataReceiveCheckLock_;
  std::optional<base::MonoTime> nextDataReceiveCheck_;
};

// pingShortCircuit: a signal without a buffer. A send succeeds only while a pinger waits on it, and
// never blocks; a signal nobody waits for is lost.
class ShortCircuitSignal final : public PingNudge {
 public:
  explicit ShortCircuitSignal(base::Clock& clock) : clock_(clock) {}

  // True when a waiting pinger took the signal.
  bool trySend();
  bool pingShortCircuit() override { return trySend(); }

  enum class Wake { Stopped, Timer, ShortCircuit };
  // Waits for the first of: `stop` done, `d` passed, a signal.
  Wake wait(const base::Context& stop, base::Duration d);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int pending_ = 0;  // signals sent to waiters that have not taken them yet; never above waiting_
};

}  // namespace quolink
