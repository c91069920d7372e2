// A mutex with a rank, and the check that each thread takes ranked mutexes only in increasing rank.
//
// The bridge's parts each own a lock, and a few paths hold two at once (a report made while the
// client slot is locked writes a line under the output's lock). Holding them always in one order is
// what keeps those paths free of deadlock, so the order is a rank on each mutex, checked on every
// lock in builds that check (debug and sanitizer builds) and free in release builds.
#pragma once

#include <cstdint>
#include <mutex>

namespace bridge {

#if !defined(NDEBUG) || defined(BRINDLEX_CHECK_LOCK_ORDER)
inline constexpr bool kLockOrderChecked = true;
#else
inline constexpr bool kLockOrderChecked = false;
#endif

// The ranks of the bridge's locks: a thread holding one may take only a higher one.
enum class LockRank : std::uint8_t {
  kSessionSave = 10,    // file-mode saves one at a time; looks at the slot while held
  kClientSlot = 20,     // the current client; reports under it write lines
  kSessionDoc = 30,     // the IPC session document; announced under it
  kConversations = 40,  // what is known of each conversation
  kPairingTasks = 45,   // pairing tasks and listing timers
  kOutput = 50,         // event lines; the last lock any path takes
};

// The ranks the calling thread holds. Acquire refuses (returns false, records nothing) a rank that
// is not above every rank held; Release forgets one hold of a rank, in whatever order locks are let
// go. Kept separate from the mutex so the rule itself is testable in every build.
class HeldRanks {
 public:
  static HeldRanks& ForThisThread();

  [[nodiscard]] bool Acquire(LockRank rank);
  void Release(LockRank rank);
  // The highest rank held; the order was broken against it. Meaningless when nothing is held.
  LockRank Highest() const;

 private:
  // Few locks are ever held together: a small fixed stack, no allocation on the lock path.
  static constexpr int kMaxHeld = 8;
  LockRank held_[kMaxHeld]{};
  int count_ = 0;
};

// Called on a wrong order: writes both ranks to standard error and aborts.
[[noreturn]] void LockOrderViolation(LockRank taking, LockRank held);

class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    if constexpr (kLockOrderChecked) Check();
    mu_.lock();
  }
  void unlock() {
    mu_.unlock();
    if constexpr (kLockOrderChecked) HeldRanks::ForThisThread().Release(rank_);
  }
  LockRank rank() const { return rank_; }

 private:
  void Check();

  std::mutex mu_;
  const LockRank rank_;
};

}  // namespace bridge
