// The bounded hand-over from the reader to the worker.
#include "bridge/command_queue.h"

namespace bridge {

bool CommandQueue::TryPush(InCmd cmd) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(cmd));
  }
  cv_.notify_one();
  return true;
}

std::optional<InCmd> CommandQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  InCmd cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

void CommandQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace bridge
