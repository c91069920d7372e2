// PairingTasks: the Google-account pairings running on their own tasks, and the listings queued
// for a while after a pairing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bridge/ranked_mutex.h"

namespace bridge {

// Every task started here is joined, by reapFinished once it is done or by shutdown; every timer
// is stopped by shutdown at the latest. After shutdown nothing new starts.
class PairingTasks {
 public:
  explicit PairingTasks(base::Clock& clock) : clock_(clock) {}
  ~PairingTasks() { shutdown(); }
  PairingTasks(const PairingTasks&) = delete;
  PairingTasks& operator=(const PairingTasks&) = delete;

  // Runs `task` on a thread of its own; false (and nothing runs) once shut down.
  bool spawn(std::function<void()> task);
  // Runs `fn` on the clock's timer thread once `delay` has passed, unless shut down first. Timers
  // that have run are dropped here, so only live ones are kept however many pairings there are.
  void after(base::Duration delay, std::function<void()> fn);
  // Joins the tasks that are done; on the worker, between commands.
  void reapFinished();
  // Stops the timers and refuses new work from then on.
  void stopTimers();
  // stopTimers, then waits for the running tasks (which their owner has cancelled first).
  void shutdown();

  // The timers kept: for tests, which show that they do not pile up.
  std::size_t timerCount();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct PendingTimer {
    base::Timer timer;
    std::shared_ptr<std::atomic<bool>> fired;
  };

  base::Clock& clock_;
  RankedMutex mu_{LockRank::kPairingTasks};
  std::vector<Task> tasks_;
  std::vector<PendingTimer> timers_;
  bool stopped_ = false;
  // Set as a task finishes (its flag stored first), so that the next reap looks.
  std::atomic<bool> reapPending_{false};
};

}  // namespace bridge
