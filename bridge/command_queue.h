// The bounded first-in first-out hand-over from the reader to the worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "bridge/in_cmd.h"

namespace bridge {

class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

  // Never waits: false when `capacity` commands are waiting (or the queue is closed).
  bool TryPush(InCmd cmd);
  // Waits for the next command; nothing once the queue is closed and empty.
  std::optional<InCmd> Pop();
  // No more pushes; commands already queued are still handed out.
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InCmd> items_;
  bool closed_ = false;
};

}  // namespace bridge
