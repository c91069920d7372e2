// The bounded first-in first-out hand-over from the reader to the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "bridge/in_cmd.h"

namespace bridge {

// Holds at most `capacity` commands that have not started: those waiting here and those a worker
// has taken in a batch but not yet started (see Started). It also holds at most `byteLimit` bytes
// of command text (ByteSize), counting those waiting and the whole batch a worker last took, until
// it comes back for more; a command larger than that is still taken when nothing else is held.
class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity, std::size_t byteLimit = SIZE_MAX)
      : capacity_(capacity), byteLimit_(byteLimit) {}

  // The bytes of text a command holds: what the byte limit counts.
  static std::size_t ByteSize(const InCmd& cmd);

  // Empties a batch that is done with, and lets go of its room when that is for more than
  // kKeptRoom commands. Batch vectors travel between the reader, the queue and the worker (they are
  // swapped, not copied), so without this each would keep the room of the largest burst it ever
  // carried for as long as the bridge runs.
  static constexpr std::size_t kKeptRoom = 16;
  static void Recycle(std::vector<InCmd>& batch);

  // Never waits: false when `capacity` commands are waiting (or the queue is closed).
  bool TryPush(InCmd cmd);
  // Pushes the commands in order under one lock with one wake-up, as many as there is room for;
  // returns how many were taken (moved from). The rest are left in `cmds` for the caller to refuse.
  std::size_t TryPushAll(std::span<InCmd> cmds);
  // The same for a batch the caller gives up: afterwards `cmds` holds only the refused commands, in
  // order. When nothing is waiting and the whole batch fits, its vector is taken over as it is.
  void PushBatch(std::vector<InCmd>& cmds);
  // Waits for commands and hands every waiting one to `out` (recycled first); false once the queue
  // is closed and empty. The caller calls Started() as it begins each of them.
  bool PopAll(std::vector<InCmd>& out);
  // One command taken with PopAll has begun: it no longer counts against the capacity.
  void Started() { taken_.fetch_sub(1, std::memory_order_relaxed); }
  // No more pushes; commands already queued are still handed out.
  void Close();

 private:
  std::size_t RoomLocked() const;
  // How many of `cmds`, from the front, fit (count and bytes); their bytes in `bytes`.
  std::size_t FittingLocked(std::span<const InCmd> cmds, std::size_t& bytes) const;

  const std::size_t capacity_;
  const std::size_t byteLimit_;
  std::size_t waitingBytes_ = 0;  // of items_
  std::size_t takenBytes_ = 0;    // of the batch the worker took last
  std::mutex mu_;
  std::condition_variable cv_;
  // Handed over whole by swapping vectors rather than moving each command.
  std::vector<InCmd> items_;
  std::atomic<std::size_t> taken_{0};
  bool closed_ = false;
};

}  // namespace bridge
