// The bounded hand-over from the reader to the worker.
#include "bridge/command_queue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace bridge {

std::size_t CommandQueue::RoomLocked() const {
  const std::size_t used = items_.size() + taken_.load(std::memory_order_relaxed);
  return closed_ || used >= capacity_ ? 0 : capacity_ - used;
}

bool CommandQueue::TryPush(InCmd cmd) { return TryPushAll({&cmd, 1}) == 1; }

std::size_t CommandQueue::TryPushAll(std::span<InCmd> cmds) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = std::min(RoomLocked(), cmds.size());
    for (std::size_t i = 0; i < n; ++i) items_.push_back(std::move(cmds[i]));
  }
  if (n > 0) cv_.notify_one();
  return n;
}

void CommandQueue::PushBatch(std::vector<InCmd>& cmds) {
  std::size_t moved = 0;
  bool pushed = false;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(RoomLocked(), cmds.size());
    pushed = n > 0;
    if (n == cmds.size() && items_.empty()) {
      items_.swap(cmds);
    } else {
      std::move(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(items_));
      moved = n;
    }
  }
  if (pushed) cv_.notify_one();
  cmds.erase(cmds.begin(), cmds.begin() + static_cast<std::ptrdiff_t>(moved));
}

bool CommandQueue::PopAll(std::vector<InCmd>& out) {
  out.clear();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return false;
  taken_.fetch_add(items_.size(), std::memory_order_relaxed);
  out.swap(items_);
  return true;
}

void CommandQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace bridge
