// Phone liveness bookkeeping: counters and times of the liveness record, the resetter, ping ids, the
// data-receive deadline and the short-circuit signal.
#include "quolink/liveness/liveness.h"

#include <algorithm>

namespace quolink {

std::uint64_t nextPingID() {
  // The one piece of process-wide state of the pinger: ids must not repeat across clients, so that
  // the log lines of two clients of one process can be told apart.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

Resetter::Resetter(base::Clock& clock) : Resetter(clock, base::WithCancel(base::Context::Background(clock))) {}

Resetter::Resetter(base::Clock& clock, std::pair<base::Context, base::CancelFunc> closable)
    : clock_(clock), c_(std::move(closable.first)), close_(std::move(closable.second)) {}

void Resetter::Done() {
  if (d_.exchange(true)) return;
  std::lock_guard guard(mu_);
  // A timer rather than a sleeping task: nothing is left to join, and destroying the resetter
  // (once no ping of its chain waits on it) simply drops the close.
  timer_ = clock_.AfterFunc(kResetterCloseDelay, [close = close_] { close(); });
}

LivenessChange PhoneLiveness::onLiveness() {
  std::lock_guard guard(lock_);
  LivenessChange change;
  change.wasNotResponding = notRespondingSent_;
  change.hadFailures = notRespondingSent_ || timeouts_ > 0 || sendFails_ > 0;
  change.needsCatchUp = notRespondingSent_ || timeouts_ >= 2;
  firstPingDone_ = true;
  notRespondingSent_ = false;
  timeouts_ = 0;
  sendFails_ = 0;
  recoveryInterval_ = base::Duration(0);
  return change;
}

std::pair<int, bool> PhoneLiveness::onTimeout(int alertCount) {
  std::lock_guard guard(lock_);
  ++timeouts_;
  bool shouldAlert = !notRespondingSent_ && (!firstPingDone_ || timeouts_ >= alertCount);
  if (shouldAlert) notRespondingSent_ = true;
  return {timeouts_, shouldAlert};
}

int PhoneLiveness::timeoutCount() {
  std::lock_guard guard(lock_);
  return timeouts_;
}

int PhoneLiveness::onSendFailed() {
  std::lock_guard guard(lock_);
  return ++sendFails_;
}

bool PhoneLiveness::canDoRecovery() {
  std::lock_guard guard(lock_);
  return !lastRecoveryReconnect_ || clock_.Monotonic() - *lastRecoveryReconnect_ >= recoveryInterval_;
}

void PhoneLiveness::startRecovery() {
  std::lock_guard guard(lock_);
  lastRecoveryReconnect_ = clock_.Monotonic();
}

base::Duration PhoneLiveness::getRecoveryInterval() {
  std::lock_guard guard(lock_);
  if (recoveryInterval_ == base::Duration(0)) recoveryInterval_ = kFirstRecoveryInterval;
  return recoveryInterval_;
}

void PhoneLiveness::advanceRecoveryInterval() {
  std::lock_guard guard(lock_);
  if (recoveryInterval_ < kMaxRecoveryInterval) recoveryInterval_ *= 2;
}

PhoneLiveness::PingSlot PhoneLiveness::tryStartPing(base::Duration spacing) {
  std::lock_guard guard(lock_);
  base::MonoTime now = clock_.Monotonic();
  if (lastPingTime_ && now - *lastPingTime_ < spacing) return PingSlot{std::nullopt, lastPingWall_};
  lastPingTime_ = now;
  lastPingWall_ = clock_.Now();
  return PingSlot{now, lastPingWall_};
}

void PhoneLiveness::setCurrentReset(std::shared_ptr<Resetter> r) {
  std::lock_guard guard(currentResetLock_);
  currentReset_ = std::move(r);
}

std::shared_ptr<Resetter> PhoneLiveness::currentReset() {
  std::lock_guard guard(currentResetLock_);
  return currentReset_;
}

bool PhoneLiveness::firstPingDone() {
  std::lock_guard guard(lock_);
  return firstPingDone_;
}

bool PhoneLiveness::notRespondingSent() {
  std::lock_guard guard(lock_);
  return notRespondingSent_;
}

int PhoneLiveness::sendFails() {
  std::lock_guard guard(lock_);
  return sendFails_;
}

void DataReceiveDeadline::bump(base::Duration d) {
  std::lock_guard guard(nextDataReceiveCheckLock_);
  base::MonoTime now = clock_.Monotonic();
  if (!nextDataReceiveCheck_ || *nextDataReceiveCheck_ - now < d) nextDataReceiveCheck_ = now + d;
}

bool DataReceiveDeadline::shouldCheck(base::Duration interval) {
  std::lock_guard guard(nextDataReceiveCheckLock_);
  base::MonoTime now = clock_.Monotonic();
  if (nextDataReceiveCheck_ && *nextDataReceiveCheck_ > now) return false;
  nextDataReceiveCheck_ = now + interval;
  return true;
}

bool ShortCircuitSignal::trySend() {
  std::lock_guard guard(mu_);
  if (pending_ >= waiting_) return false;
  ++pending_;
  cv_.notify_all();
  return true;
}

ShortCircuitSignal::Wake ShortCircuitSignal::wait(const base::Context& stop, base::Duration d) {
  const base::MonoTime due = clock_.Monotonic() + d;
  bool stopped = false;  // guarded by mu_
  // Registered without mu_ held: the callback takes it, and runs at once if `stop` is already done.
  base::DoneRegistration reg = stop.OnDone([this, &stopped] {
    std::lock_guard guard(mu_);
    stopped = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Counted before the wait shows on the clock: whoever sees this wait's timer pending can signal it.
  ++waiting_;
  // On the clock itself: the pinger's idle minute wakes this task alone, not a timer thread as well.
  clock_.WaitUntil(lock, cv_, due, [&] { return stopped || pending_ > 0; });
  Wake wake = Wake::Timer;
  if (stopped || stop.Done()) {
    wake = Wake::Stopped;
  } else if (pending_ > 0) {
    --pending_;
    wake = Wake::ShortCircuit;
  }
  --waiting_;
  // A signal taken for a waiter that left is dropped, as an unbuffered send to nobody would be.
  pending_ = std::min(pending_, waiting_);
  lock.unlock();
  reg.Stop();  // waits for a running callback, which uses `stopped`
  return wake;
}

}  // namespace quolink
