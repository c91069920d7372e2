// Lookup and eviction in the bounded memory of recent updates.
#include "quolink/incoming/update_dedup.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "quolink/incoming/incoming_decode.h"

namespace quolink {

namespace {

std::size_t slotCountFor(std::size_t capacity) {
  std::size_t n = 1;
  while (n < 2 * capacity) n <<= 1;
  return n;
}

}  // namespace

RecentUpdates::RecentUpdates(std::size_t capacity)
    : entries_(std::max<std::size_t>(1, capacity)), slots_(slotCountFor(entries_.size()), kNone) {
  for (Index e = 0; e + 1 < entries_.size(); ++e) entries_[e].newer = e + 1;
}

RecentUpdates::IdKey RecentUpdates::keyOf(std::string_view id) {
  UpdateHash full{};
  crypto::SHA256Into(crypto::AsBytes(id), full);
  IdKey key{};
  std::copy_n(full.begin(), key.size(), key.begin());
  return key;
}

std::size_t RecentUpdates::slotOf(const IdKey& key) const {
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t start = 0;
  std::memcpy(&start, key.data(), sizeof start);
  for (std::size_t s = start & mask;; s = (s + 1) & mask) {
    if (slots_[s] == kNone || entries_[slots_[s]].key == key) return s;
  }
}

void RecentUpdates::unlink(Index e) {
  Entry& entry = entries_[e];
  (entry.older == kNone ? oldest_ : entries_[entry.older].newer) = entry.newer;
  (entry.newer == kNone ? newest_ : entries_[entry.newer].older) = entry.older;
}

void RecentUpdates::linkNewest(Index e) {
  entries_[e].older = newest_;
  entries_[e].newer = kNone;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = e;
  newest_ = e;
}

void RecentUpdates::release(Index e) {
  // Backward-shift deletion: later entries of the same probe run move up into the gap, so lookups
  // never need tombstones.
  const std::size_t mask = slots_.size() - 1;
  std::size_t gap = slotOf(entries_[e].key);
  slots_[gap] = kNone;
  for (std::size_t s = (gap + 1) & mask; slots_[s] != kNone; s = (s + 1) & mask) {
    std::uint64_t start = 0;
    std::memcpy(&start, entries_[slots_[s]].key.data(), sizeof start);
    const std::size_t home = start & mask;
    // The entry at s may fill the gap when its home is not in the cyclic range (gap, s].
    const bool homeInRange = gap < s ? (home > gap && home <= s) : (home > gap || home <= s);
    if (homeInRange) continue;
    slots_[gap] = slots_[s];
    slots_[s] = kNone;
    gap = s;
  }
  unlink(e);
  entries_[e].older = kNone;
  entries_[e].newer = free_;
  free_ = e;
}

bool RecentUpdates::seenBefore(std::string_view id, const UpdateHash& hash) {
  const IdKey key = keyOf(id);
  std::lock_guard lock(mu_);
  std::size_t slot = slotOf(key);
  if (slots_[slot] != kNone) {
    const Index e = slots_[slot];
    if (entries_[e].hash == hash) return true;
    entries_[e].hash = hash;
    unlink(e);
    linkNewest(e);
    return false;
  }
  if (free_ == kNone) {
    release(oldest_);
    slot = slotOf(key);  // the shift may have moved the probe run this key belongs to
  }
  const Index e = free_;
  free_ = entries_[e].newer;
  entries_[e].key = key;
  entries_[e].hash = hash;
  linkNewest(e);
  slots_[slot] = e;
  return false;
}

void RecentUpdates::forget(std::string_view id, std::string_view update) {
  const IdKey key = keyOf(id);
  const UpdateHash hash = updateHash(update);
  std::lock_guard lock(mu_);
  const std::size_t slot = slotOf(key);
  if (slots_[slot] == kNone || entries_[slots_[slot]].hash != hash) return;
  release(slots_[slot]);
}

}  // namespace quolink
