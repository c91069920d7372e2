// The per-thread record of held lock ranks, and what a wrong order does.
#include "bridge/ranked_mutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bridge {

HeldRanks& HeldRanks::ForThisThread() {
  thread_local HeldRanks held;
  return held;
}

bool HeldRanks::Acquire(LockRank rank) {
  if (std::any_of(held_, held_ + count_, [rank](LockRank h) { return h >= rank; })) return false;
  // Deeper nesting than the bridge has is still allowed; only its ranks go unrecorded.
  if (count_ < kMaxHeld) held_[count_++] = rank;
  return true;
}

void HeldRanks::Release(LockRank rank) {
  for (int i = count_ - 1; i >= 0; --i) {
    if (held_[i] == rank) {
      std::copy(held_ + i + 1, held_ + count_, held_ + i);
      --count_;
      return;
    }
  }
}

LockRank HeldRanks::Highest() const { return count_ == 0 ? LockRank{} : *std::max_element(held_, held_ + count_); }

void LockOrderViolation(LockRank taking, LockRank held) {
  std::fprintf(stderr, "lock order violation: taking rank %d while holding rank %d\n", static_cast<int>(taking),
               static_cast<int>(held));
  std::abort();
}

void RankedMutex::Check() {
  auto& held = HeldRanks::ForThisThread();
  if (!held.Acquire(rank_)) LockOrderViolation(rank_, held.Highest());
}

}  // namespace bridge
