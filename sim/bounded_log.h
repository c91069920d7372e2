// A record that keeps only its newest entries: the simulator runs for hours under a desktop app, and
// what it remembers for inspection must not grow with the run.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace sim {

template <class T>
class BoundedLog {
 public:
  explicit BoundedLog(std::size_t limit) : limit_(limit) {}

  // Appends, then drops the oldest entries beyond the limit.
  void Add(T entry) {
    entries_.push_back(std::move(entry));
    Trim();
  }
  // A new limit (at least 1) takes effect at once.
  void SetLimit(std::size_t limit) {
    limit_ = limit == 0 ? 1 : limit;
    Trim();
  }
  void Clear() {
    entries_.clear();
    dropped_ = 0;
  }

  // Takes out the entries `pred` picks (an entry found wrong too early); they count as not dropped.
  template <class Pred>
  void RemoveIf(Pred pred) {
    std::erase_if(entries_, pred);
  }

  const std::deque<T>& Entries() const { return entries_; }
  // How many entries the limit has pushed out since the last Clear.
  std::size_t Dropped() const { return dropped_; }

 private:
  void Trim() {
    while (entries_.size() > limit_) {
      entries_.pop_front();
      ++dropped_;
    }
  }

  std::size_t limit_;
  std::deque<T> entries_;
  std::size_t dropped_ = 0;
};

}  // namespace sim
