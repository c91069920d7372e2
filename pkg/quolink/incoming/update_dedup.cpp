// Lookup and eviction in the bounded memory of recent updates.
#include "quolink/incoming/update_dedup.h"

#include <algorithm>
#include <iterator>

#include "quolink/incoming/incoming_decode.h"

namespace quolink {

RecentUpdates::RecentUpdates(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

bool RecentUpdates::seenBefore(std::string_view id, const UpdateHash& hash) {
  std::string key(id);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second.hash == hash) return true;
    it->second.hash = hash;
    order_.splice(order_.end(), order_, it->second.order);
    return false;
  }
  order_.push_back(key);
  entries_.emplace(std::move(key), Entry{hash, std::prev(order_.end())});
  if (entries_.size() > capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

void RecentUpdates::forget(std::string_view id, std::string_view update) {
  const UpdateHash hash = updateHash(update);
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || it->second.hash != hash) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

}  // namespace quolink
