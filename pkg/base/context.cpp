// Cancellation tokens: cancellation, its spread to children, deadlines on the clock.
#include "base/context.h"

#include <list>
#include <thread>
#include <vector>

namespace base {

// One OnDone callback. `state` and `runner` are guarded by the owning ContextState's mutex.
struct DoneCallback {
  // Cancel takes a callback from Pending through Running to Finished; Unregister takes a Pending
  // one to Removed. No callback returns to Pending, so fn runs at most once.
  enum class Phase { Pending, Running, Finished, Removed };
  std::function<void()> fn;
  Phase phase = Phase::Pending;
  std::thread::id runner;
  // Valid only while Pending, since leaving that phase erases the list entry.
  std::list<std::shared_ptr<DoneCallback>>::iterator pos;
};

// Shared state of one token, held by its Context copies, CancelFuncs and registrations. A child
// holds its parent strongly, while the parent's callback holds the child weakly, so the two form
// no cycle.
struct ContextState {
  Clock* clock = nullptr;
  // A root can never be cancelled: registering on it stores nothing, which keeps the many
  // short-lived per-command tokens derived from it cheap.
  bool cancellable = false;
  std::shared_ptr<ContextState> parent;  // for Deadline()

  mutable std::mutex mu;
  // Shared by all callbacks of the token, so each waiter checks the phase of its own.
  std::condition_variable callback_finished;
  std::optional<Error> err;
  std::optional<MonoTime> deadline;
  std::list<std::shared_ptr<DoneCallback>> callbacks;
  DoneRegistration parent_registration;
  Timer timer;

  void Cancel(const Error& why);
  // Removes cb unless it already ran; waits for it if it is running on another thread.
  bool Unregister(const std::shared_ptr<DoneCallback>& cb);
};

void ContextState::Cancel(const Error& why) {
  std::vector<std::shared_ptr<DoneCallback>> to_run;
  DoneRegistration from_parent;
  Timer own_timer;
  {
    std::lock_guard lock(mu);
    if (err) return;
    // Set before the callbacks are copied: a later OnDone sees the error and runs its fn itself,
    // so none is missed.
    err = why;
    to_run.assign(callbacks.begin(), callbacks.end());
    from_parent = std::move(parent_registration);
    own_timer = std::move(timer);
  }
  for (auto& cb : to_run) {
    {
      std::lock_guard lock(mu);
      // Unregister may have removed this one while an earlier callback ran without the lock.
      if (cb->phase != DoneCallback::Phase::Pending) continue;
      cb->phase = DoneCallback::Phase::Running;
      cb->runner = std::this_thread::get_id();
      callbacks.erase(cb->pos);
    }
    // Runs unlocked, so fn may call Err, OnDone or Stop on this same token.
    cb->fn();
    std::lock_guard lock(mu);
    // Captures are released before Finished is announced, because a thread waiting in Unregister
    // may then destroy what they refer to.
    cb->fn = nullptr;
    cb->phase = DoneCallback::Phase::Finished;
    callback_finished.notify_all();
  }
  // Outside our lock: the parent may be the one cancelling us right now, and the deadline timer
  // may be the one running this.
  from_parent.Stop();
  own_timer.Stop();
}

bool ContextState::Unregister(const std::shared_ptr<DoneCallback>& cb) {
  std::unique_lock lock(mu);
  switch (cb->phase) {
    case DoneCallback::Phase::Pending:
      callbacks.erase(cb->pos);
      cb->phase = DoneCallback::Phase::Removed;
      cb->fn = nullptr;
      return true;
    case DoneCallback::Phase::Running:
      // A callback that stops its own registration must not wait, as it would wait for itself.
      if (cb->runner != std::this_thread::get_id()) {
        callback_finished.wait(lock, [&] { return cb->phase == DoneCallback::Phase::Finished; });
      }
      return false;
    case DoneCallback::Phase::Finished:
    case DoneCallback::Phase::Removed: return false;
  }
  return false;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    cb_ = std::move(other.cb_);
  }
  return *this;
}

bool DoneRegistration::Stop() {
  if (!state_ || !cb_) return false;
  bool stopped = state_->Unregister(cb_);
  state_.reset();
  cb_.reset();
  return stopped;
}

Context Context::Background(Clock& clock) {
  auto state = std::make_shared<ContextState>();
  state->clock = &clock;
  return Context(std::move(state));
}

std::optional<Error> Context::Err() const {
  // Read without the lock because it is set only while the state is being built.
  if (!state_->cancellable) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<MonoTime> Context::Deadline() const {
  std::optional<MonoTime> earliest;
  // Locks one state at a time. A child due at 10 s under a parent due at 5 s yields 5 s.
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

Clock& Context::clock() const { return *state_->clock; }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  auto cb = std::make_shared<DoneCallback>();
  {
    std::lock_guard lock(state_->mu);
    // Checked under the same lock as the insertion, so a concurrent Cancel either copies this
    // callback or has already set err.
    if (!state_->err) {
      cb->fn = std::move(fn);
      state_->callbacks.push_back(cb);
      cb->pos = std::prev(state_->callbacks.end());
      return DoneRegistration(state_, std::move(cb));
    }
  }
  // Outside the lock, since fn may lock this mutex itself, as WithCancel's callback does.
  fn();
  return {};
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->clock = parent.state_->clock;
  state->cancellable = true;
  state->parent = parent.state_;
  std::weak_ptr<ContextState> weak = state;
  // The raw parent pointer holds because the parent is alive whenever this runs; a shared one
  // would make the parent's callback list own the parent.
  DoneRegistration reg = parent.OnDone([weak, parent_state = parent.state_.get()] {
    if (auto child = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent_state->mu);
        why = parent_state->err;
      }
      // Called after releasing the parent's mutex, because the child's Cancel stops its
      // registration, which locks that mutex again.
      child->Cancel(why.value_or(ErrCanceled));
    }
  });
  {
    std::lock_guard lock(state->mu);
    state->parent_registration = std::move(reg);
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto state = ctx.state_;
  std::weak_ptr<ContextState> weak = state;
  {
    std::lock_guard lock(state->mu);
    state->deadline = deadline;
    if (state->err) return {ctx, cancel};
  }
  Clock& clock = *state->clock;
  // Cancels here instead of through a timer, so a timeout of 0 returns a token that is already
  // done.
  if (deadline <= clock.Monotonic()) {
    state->Cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  Timer timer = clock.AfterFunc(deadline - clock.Monotonic(), [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(state->mu);
    // The timer may have fired, or the parent been cancelled, before the timer was stored; that
    // Cancel found no timer to stop.
    if (!state->err) {
      state->timer = std::move(timer);
      return {ctx, cancel};
    }
  }
  // Cancelled while the timer was being set: stop it outside our lock.
  timer.Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Monotonic() + timeout);
}

}  // namespace base
