// DittoPinger: the ping loop, the wait for each answer, and the recovery loop.
#include "quolink/liveness/ditto_pinger.h"

#include <mutex>

#include "base/timing.h"
#include "quolink/events/errors.h"
#include "quolink/liveness/phone_watch.h"

namespace quolink {

// One sent ping: shared by its wait task and its time-out timer.
//
// The time-out's bookkeeping (the missed count and the claim on the recovery loop) happens in the
// timer callback itself, at the instant the time-out falls due, rather than when the wait task next
// runs. Pings go out on a 60 s beat and time out after 60 s, so a time-out often falls due together
// with the next round of Loop or of the recovery loop; done this way, those rounds always see the
// missed ping, as they would if it had timed out a moment earlier, and not by the luck of
// scheduling.
struct DittoPinger::PingWait {
  enum class Outcome { Open, Answered, TimedOut };
  std::mutex mu;
  Outcome outcome = Outcome::Open;
  int timeoutCount = 0;
  bool shouldAlert = false;
  bool startRecovery = false;
  base::CancelFunc wake;  // ends the wait
  base::Timer timer;      // the time-out; stopped by the wait task on every path
};

DittoPinger::DittoPinger(PhoneWatch& client, const base::Context& stop, base::Logger log, base::Context ctx,
                         base::Context reconnectCtx)
    : client_(client),
      clock_(client.clock()),
      pingInterval_(client.settings().pingInterval),
      alertTimeoutCount_(client.settings().alertTimeoutCount),
      stop_(stop),
      log_(std::move(log)),
      ctx_(std::move(ctx)),
      reconnectCtx_(std::move(reconnectCtx)) {
  auto [own, cancel] = base::WithCancel(stop);
  stop_ = own;
  stopSelf_ = cancel;
}

DittoPinger::~DittoPinger() { Stop(); }

void DittoPinger::Stop() {
  stopSelf_();
  tasks_.Wait();
}

void DittoPinger::Start() {
  tasks_.Go([this] { Loop(); });
}

void DittoPinger::Loop() {
  for (;;) {
    auto wake = client_.shortCircuit().wait(stop_, pingInterval_);
    if (wake == ShortCircuitSignal::Wake::Stopped) return;
    if (wake == ShortCircuitSignal::Wake::Timer) {
      if (recovering_.load()) {
        log_.Trace().Msg("Skipping normal ditto ping, recovery pings are already in progress");
      } else {
        std::uint64_t id = nextPingID();
        log_.Trace().Uint("ping_id", id).Msg("Doing normal ditto ping");
        Ping(id, kPingTimeout, std::make_shared<Resetter>(clock_));
      }
    } else if (recovering_.load()) {
      // The recovery loop paces its own pings.
      log_.Debug().Msg("Ditto ping wait short-circuited during recovery");
    } else {
      std::uint64_t id = nextPingID();
      log_.Debug().Uint("ping_id", id).Msg("Ditto ping wait short-circuited");
      Ping(id, kUrgentPingTimeout, std::make_shared<Resetter>(clock_));
    }
    if (client_.shouldDoDataReceiveCheck()) {
      log_.Warn().Msg("No data received recently, sending extra GET_UPDATES call");
      client_.startRequestUpdatesAfterGap(log_, "no data received recently");
    }
  }
}

void DittoPinger::Ping(std::uint64_t pingID, base::Duration timeout, const std::shared_ptr<Resetter>& r) {
  auto slot = client_.phone().tryStartPing(kMinPingSpacing);
  if (!slot.start) {
    log_.Debug()
        .Uint("ping_id", pingID)
        .Str("last_ping_time", base::FormatLocalRFC3339(slot.lastPingWall))
        .Msg("Skipping ping since last one was too recently");
    return;
  }
  base::MonoTime start = *slot.start;
  client_.phone().setCurrentReset(r);

  auto sent = client_.notifyDittoActivity(ctx_);
  if (!sent) {
    int count = client_.phone().onSendFailed();
    log_.Error().Err(sent.error()).Uint("ping_id", pingID).Msg("Error sending ping");
    client_.host().triggerEvent(
        events::PingFailed{base::Error::Wrap("failed to notify ditto activity", sent.error()), count});
    return;
  }
  auto [queue, requestID] = std::move(*sent);

  auto wait = std::make_shared<PingWait>();
  auto [wakeCtx, wake] = base::WithCancel(stop_);
  wait->wake = wake;
  // Armed here rather than in the wait task, so that it is due before the next round of Loop,
  // which arms its own timer only after Ping returns. The time-out counts from the ping's start.
  wait->timer = clock_.AfterFunc(start + timeout - clock_.Monotonic(), [this, w = wait.get()] { recordTimeout(*w); });
  tasks_.Go([this, pingID, requestID = std::move(requestID), start, queue = std::move(queue), timeout, r, wait,
             wakeCtx = wakeCtx] { WaitForResponse(pingID, requestID, start, queue, timeout, r, wait, wakeCtx); });
}

void DittoPinger::recordTimeout(PingWait& wait) {
  {
    std::lock_guard guard(wait.mu);
    if (wait.outcome != PingWait::Outcome::Open) return;
    wait.outcome = PingWait::Outcome::TimedOut;
    auto [count, shouldAlert] = client_.phone().onTimeout(alertTimeoutCount_);
    wait.timeoutCount = count;
    wait.shouldAlert = shouldAlert;
    wait.startRecovery = claimRecovery();
  }
  wait.wake();
}

void DittoPinger::WaitForResponse(std::uint64_t pingID, const std::string& requestID, base::MonoTime start,
                                  const std::shared_ptr<ResponseQueue>& queue, base::Duration timeout,
                                  const std::shared_ptr<Resetter>& r, const std::shared_ptr<PingWait>& wait,
                                  const base::Context& wakeCtx) {
  base::DoneRegistration onReset = r->C().OnDone([wake = wait->wake] { wake(); });
  auto answer = queue->wait(wakeCtx);
  onReset.Stop();
  wait->timer.Stop();  // waits for a running callback: its bookkeeping is complete below
  wait->wake();        // releases the wait's token from the run's

  bool timedOut = false;
  {
    std::lock_guard guard(wait->mu);
    if (answer && wait->outcome == PingWait::Outcome::Open) wait->outcome = PingWait::Outcome::Answered;
    timedOut = wait->outcome == PingWait::Outcome::TimedOut;
  }
  if (timedOut) {
    OnTimeout(pingID, timeout == kUrgentPingTimeout, r, *wait);
  } else if (answer) {
    // The waiter is used up by the answer.
    OnRespond(pingID, clock_.Monotonic() - start, r);
    return;
  } else if (answer.error().Is(events::ErrDisconnectedBeforeResponse())) {
    // The client was disconnected: the waiter is already gone.
  } else if (!stop_.Done() && r->C().Done()) {
    log_.Debug().Uint("ping_id", pingID).Msg("Another ping was successful, giving up on this one");
  }
  client_.cancelResponse(requestID, queue);
}

void DittoPinger::OnRespond(std::uint64_t pingID, base::Duration duration, const std::shared_ptr<Resetter>& r) {
  LivenessChange change = client_.phone().onLiveness();
  auto line = log_.Debug();
  line.Uint("ping_id", pingID).Dur("duration", duration);
  if (change.wasNotResponding) {
    line.Msg("Ditto ping successful (phone is back online)");
  } else if (change.hadFailures) {
    line.Msg("Ditto ping successful (stopped failing)");
  } else {
    line.Msg("Ditto ping successful");
  }
  if (change.hadFailures) client_.host().triggerEvent(events::PhoneRespondingAgain{});
  if (change.needsCatchUp) client_.startRequestUpdatesAfterGap(log_, "phone started responding to pings again");
  r->Done();
}

void DittoPinger::OnTimeout(std::uint64_t pingID, bool urgent, const std::shared_ptr<Resetter>& r,
                            const PingWait& wait) {
  log_.Warn()
      .Uint("ping_id", pingID)
      .Int("timeout_count", wait.timeoutCount)
      .Bool("urgent", urgent)
      .Msg("Ditto ping is taking long, phone may be offline");
  if (wait.shouldAlert) client_.host().triggerEvent(events::PhoneNotResponding{});
  // Every missed ping starts recovery unless a loop already runs; recordTimeout made the claim.
  if (wait.startRecovery) startRecovery(r);
}

bool DittoPinger::claimRecovery() {
  bool expected = false;
  return recovering_.compare_exchange_strong(expected, true);
}

void DittoPinger::startRecovery(const std::shared_ptr<Resetter>& r) {
  tasks_.Go([this, r] { recoveryLoop(r); });
}

void DittoPinger::recoveryLoop(const std::shared_ptr<Resetter>& r) {
  // `recovering` is cleared whenever the loop ends, except after a reconnect: that run is over, and
  // its Loop must not send normal pings while the old stream is still being torn down.
  struct ClearOnExit {
    std::atomic<bool>& flag;
    bool keep = false;
    ~ClearOnExit() {
      if (!keep) flag.store(false);
    }
  } clear{recovering_};
  bool rearmed = false;
  PhoneLiveness& phone = client_.phone();
  for (;;) {
    {
      auto [wakeCtx, wake] = base::WithCancel(stop_);
      base::DoneRegistration onReset = r->C().OnDone([wake = wake] { wake(); });
      auto slept = base::Sleep(wakeCtx, phone.getRecoveryInterval());
      onReset.Stop();
      wake();
      if (!slept) {
        if (stop_.Done()) return;
        // Cleared before the line is written, so that whoever reads it sees normal pings resume.
        recovering_.store(false);
        log_.Debug().Msg("Phone responded, stopping ditto ping recovery");
        return;
      }
    }
    if (stop_.Done()) return;

    int count = phone.timeoutCount();
    if (count == 0) {
      recovering_.store(false);
      log_.Debug().Msg("Phone is responding again, stopping ditto ping recovery");
      return;
    }
    if (count >= 3 && phone.canDoRecovery()) {
      log_.Warn()
          .Int("timeout_count", count)
          .Msg("Phone hasn't responded to pings, reconnecting to get a new listener session");
      phone.startRecovery();
      if (auto st = client_.host().reconnect(reconnectCtx_); !st) {
        log_.Error().Err(st.error()).Msg("Failed to reconnect while recovering from ping timeouts");
        return;
      }
      // The reconnect ends this run; the next run has a pinger of its own.
      phone.advanceRecoveryInterval();
      clear.keep = true;
      return;
    }
    if (count >= 2 && !rearmed) {
      log_.Warn().Int("timeout_count", count).Msg("Phone hasn't responded to pings, re-arming its event subscription");
      if (auto st = client_.host().setActiveSession(ctx_); !st) {
        log_.Error().Err(st.error()).Msg("Failed to set active session while recovering from ping timeouts");
      }
      rearmed = true;
    }
    phone.advanceRecoveryInterval();
    std::uint64_t id = nextPingID();
    log_.Debug().Uint("ping_id", id).Int("timeout_count", count).Msg("Sending recovery ping");
    Ping(id, kPingTimeout, r);
  }
}

}  // namespace quolink
