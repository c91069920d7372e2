// The bounded hand-over from the reader to the worker.
#include "bridge/command_queue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace bridge {

// The caller holds mu_. With a capacity of 10, 3 waiting and 4 taken but not started leave room
// for 3. Comparing before subtracting keeps the unsigned result from wrapping. Started() lowers
// taken_ without the lock, so a stale value can only understate the room.
std::size_t CommandQueue::RoomLocked() const {
  const std::size_t used = items_.size() + taken_.load(std::memory_order_relaxed);
  return closed_ || used >= capacity_ ? 0 : capacity_ - used;
}

std::size_t CommandQueue::ByteSize(const InCmd& cmd) {
  std::size_t n = cmd.Cmd.size() + cmd.ThreadID.size() + cmd.MessageID.size() + cmd.ReplyToMessageID.size() +
                  cmd.ClientMsgID.size() + cmd.Number.size() + cmd.GroupName.size() + cmd.Body.size() +
                  cmd.Path.size() + cmd.FileName.size() + cmd.Mime.size() + cmd.Caption.size() + cmd.Emoji.size() +
                  cmd.PartID.size() + cmd.MediaID.size() + cmd.KeyB64.size() + cmd.Session.size();
  for (const auto& number : cmd.Numbers) n += number.size();
  for (const auto& [name, value] : cmd.Cookies) n += name.size() + value.size();
  return n;
}

std::size_t CommandQueue::FittingLocked(std::span<const InCmd> cmds, std::size_t& bytes) const {
  const std::size_t room = std::min(RoomLocked(), cmds.size());
  std::size_t held = waitingBytes_ + takenBytes_;
  bytes = 0;
  std::size_t n = 0;
  for (; n < room; ++n) {
    const std::size_t size = ByteSize(cmds[n]);
    // Nothing held: even a command over the limit goes, or it could never run at all.
    if (held + size > byteLimit_ && held > 0) break;
    held += size;
    bytes += size;
  }
  return n;
}

void CommandQueue::Recycle(std::vector<InCmd>& batch) {
  batch.clear();
  if (batch.capacity() > kKeptRoom) std::vector<InCmd>().swap(batch);
}

bool CommandQueue::TryPush(InCmd cmd) { return TryPushAll({&cmd, 1}) == 1; }

std::size_t CommandQueue::TryPushAll(std::span<InCmd> cmds) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    n = FittingLocked(cmds, bytes);
    waitingBytes_ += bytes;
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
    std::size_t bytes = 0;
    const std::size_t n = FittingLocked(cmds, bytes);
    waitingBytes_ += bytes;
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
  Recycle(out);
  std::unique_lock lock(mu_);
  // The worker is back for more: the batch it took before is done.
  takenBytes_ = 0;
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return false;
  taken_.fetch_add(items_.size(), std::memory_order_relaxed);
  takenBytes_ = std::exchange(waitingBytes_, 0);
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
