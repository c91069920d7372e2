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

resetter::resetter(base::Clock& clock) : resetter(clock, base::WithCancel(base::Context::Background(clock))) {}

resetter::resetter(base::Clock& clock, std::pair<base::Context, base::CancelFunc> closable)
    : clock_(clock), c_(std::move(closable.first)), close_(std::move(closable.second)) {}

void resetter::Done() {
  if (d_.exchange(true)) return;
  std::lock_guard guard(mu_);
  // A timer rather than a sleeping task: nothing is left to join, and destroying the resetter
  // (once no ping of its chain waits on it) simply drops the close.
  timer_ = clock_.AfterFunc(kResetterCloseDelay, [close = close_] { close(); });
}

LivenessChange phoneLiveness::onLiveness() {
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

std::pair<int, bool> phoneLiveness::onTimeout(int alertCount) {
  std::lock_guard guard(lock_);
  ++timeouts_;
  bool shouldAlert = !notRespondingSent_ && (!firstPingDone_ || timeouts_ >= alertCount);
  if (shouldAlert) notRespondingSent_ = true;
  return {timeouts_, shouldAlert};
}

int phoneLiveness::timeoutCount() {
  std::lock_guard guard(lock_);
  return timeouts_;
}

int phoneLiveness::onSendFailed() {
  std::lock_guard guard(lock_);
  return ++sendFails_;
}

bool phoneLiveness::canDoRecovery() {
  std::lock_guard guard(lock_);
  return !lastRecoveryReconnect_ || clock_.Monotonic() - *lastRecoveryReconnect_ >= recoveryInterval_;
}

void phoneLiveness::startRecovery() {
  std::lock_guard guard(lock_);
  lastRecoveryReconnect_ = clock_.Monotonic();
}

base::Duration phoneLiveness::getRecoveryInterval() {
  std::lock_guard guard(lock_);
  if (recoveryInterval_ == base::Duration(0)) recoveryInterval_ = kFirstRecoveryInterval;
  return recoveryInterval_;
}

void phoneLiveness::advanceRecoveryInterval() {
  std::lock_guard guard(lock_);
  if (recoveryInterval_ < kMaxRecoveryInterval) recoveryInterval_ *= 2;
}

phoneLiveness::PingSlot phoneLiveness::tryStartPing(base::Duration spacing) {
  std::lock_guard guard(lock_);
  base::MonoTime now = clock_.Monotonic();
  if (lastPingTime_ && now - *lastPingTime_ < spacing) return PingSlot{std::nullopt, lastPingWall_};
  lastPingTime_ = now;
  lastPingWall_ = clock_.Now();
  return PingSlot{now, lastPingWall_};
}

void phoneLiveness::setCurrentReset(std::shared_ptr<resetter> r) {
  std::lock_guard guard(currentResetLock_);
  currentReset_ = std::move(r);
}

std::shared_ptr<resetter> phoneLiveness::currentReset() {
  std::lock_guard guard(currentResetLock_);
  return currentReset_;
}

bool phoneLiveness::firstPingDone() {
  std::lock_guard guard(lock_);
  return firstPingDone_;
}

bool phoneLiveness::notRespondingSent() {
  std::lock_guard guard(lock_);
  return notRespondingSent_;
}

int phoneLiveness::sendFails() {
  std::lock_guard guard(lock_);
  return sendFails_;
}

void dataReceiveDeadline::bump(base::Duration d) {
  std::lock_guard guard(nextDataReceiveCheckLock_);
  base::MonoTime now = clock_.Monotonic();
  if (!nextDataReceiveCheck_ || *nextDataReceiveCheck_ - now < d) nextDataReceiveCheck_ = now + d;
}

bool dataReceiveDeadline::shouldCheck(base::Duration interval) {
  std::lock_guard guard(nextDataReceiveCheckLock_);
  base::MonoTime now = clock_.Monotonic();
  if (nextDataReceiveCheck_ && *nextDataReceiveCheck_ > now) return false;
  nextDataReceiveCheck_ = now + interval;
  return true;
}

bool shortCircuitSignal::trySend() {
  std::lock_guard guard(mu_);
  if (pending_ >= waiting_) return false;
  ++pending_;
  cv_.notify_all();
  return true;
}

shortCircuitSignal::Wake shortCircuitSignal::wait(const base::Context& stop, base::Duration d) {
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
