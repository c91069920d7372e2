// The bounded memory of recent updates, used to drop updates the phone sends twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quolink {

// SHA-256 of an update's whole decrypted payload.
using UpdateHash = std::array<std::uint8_t, 32>;

// The latest content hash of each of the most recently changed ids. A service replays every update
// that was not acknowledged when a stream opens, however many newer ones came since, so a handful of
// entries is not enough to keep a replayed message from reaching the host a second time; the bound
// keeps a long session's memory flat (an entry is an id, a hash and two list and map nodes: the
// default bound costs a few hundred KiB at most).
//
// A host that replaces its client (a fresh connection for the same session) hands the new client
// the memory of the old one: the service replays unacknowledged updates to whichever client opens
// the next stream, and an update the app was shown through the old client must not come back live
// through the new one. So the memory is locked: the retiring client's reader and the host may touch
// it while the next client's reader starts.
class RecentUpdates {
 public:
  static constexpr std::size_t kDefaultCapacity = 2048;

  explicit RecentUpdates(std::size_t capacity = kDefaultCapacity);

  // True when the latest entry for `id` carries `hash` (nothing changes then); otherwise records
  // `hash` as the id's latest, makes it the most recently changed id, forgets the id changed longest
  // ago beyond the capacity, and returns false. An id seen again with another hash is new content for
  // the same conversation or message, not a duplicate.
  bool seenBefore(std::string_view id, const UpdateHash& hash);

  // For a host that dropped an update it was handed (its client had been replaced meanwhile): the
  // app never saw it, so a replay must pass. `update` is the update's whole decrypted payload, as
  // the event carried it; the id is forgotten only while its latest entry is that update's.
  void forget(std::string_view id, std::string_view update);

 private:
  struct Entry {
    UpdateHash hash{};
    std::list<std::string>::iterator order;
  };

  std::mutex mu_;
  std::size_t capacity_;
  std::list<std::string> order_;  // ids, the one changed longest ago first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quolink
