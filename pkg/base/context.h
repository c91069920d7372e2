// Cancellation tokens: a root, children that can be cancelled, children with a deadline.
//
// A token is cancelled once, with ErrCanceled or ErrDeadlineExceeded, and its cancellation reaches
// every token derived from it. Deadlines run on the clock the root was made with, so a TestClock
// drives them. Waiting on a token alongside other events: OnDone callbacks, or WaitFor with a
// condition variable.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct ContextState;
struct DoneCallback;

// Undoes an OnDone registration when stopped or destroyed. Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Stop(); }

  // True when the callback had not run and now never will. When it is running on another thread,
  // waits for it to return, so whatever it captured may be destroyed afterwards.
  bool Stop();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<ContextState> state, std::shared_ptr<DoneCallback> cb)
      : state_(std::move(state)), cb_(std::move(cb)) {}
  std::shared_ptr<ContextState> state_;
  std::shared_ptr<DoneCallback> cb_;
};

class Context {
 public:
  // A root token: never cancelled, no deadline. Its children's deadlines run on `clock`.
  static Context Background(Clock& clock = SystemClock());

  // ErrCanceled or ErrDeadlineExceeded once the token is done; nothing before.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The earliest deadline of this token and its ancestors.
  std::optional<MonoTime> Deadline() const;
  Clock& clock() const;

  // Runs fn once when the token is done, on the thread that cancels it (the clock's timer thread
  // for a deadline). If the token is already done, fn runs before OnDone returns. fn must not
  // block; the registration must outlive whatever fn captures (destroying it stops fn).
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

// Cancels its token with ErrCanceled (the first cancellation wins). Copyable; calling it again is
// harmless. Not calling it keeps the token registered with its parent until the parent is done.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime);
  explicit CancelFunc(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Cancelled with ErrDeadlineExceeded at `deadline` on the parent's clock (or when the parent is
// done, with the parent's error).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Waits on `cv` (with `lock` held on entry and on return) until pred() holds or the token is done;
// returns the token's error in the second case. The waker must change what pred() reads under the
// same mutex and then notify cv. The lock is briefly released on entry and on exit.
template <class Pred>
Status WaitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  if (pred()) return Ok();
  if (auto err = ctx.Err()) return Fail(*err);
  std::mutex* mu = lock.mutex();
  // Registered without our lock: fn takes it, and may run at once if the token is already done.
  lock.unlock();
  DoneRegistration reg = ctx.OnDone([mu, &cv] {
    std::lock_guard guard(*mu);
    cv.notify_all();
  });
  lock.lock();
  Status result = Ok();
  while (!pred()) {
    if (auto err = ctx.Err()) {
      result = Fail(*err);
      break;
    }
    cv.wait(lock);
  }
  // Stopping may wait for a running fn, which needs our mutex.
  lock.unlock();
  reg.Stop();
  lock.lock();
  return result;
}

}  // namespace base
