// The bounded memory of recent updates, used to drop updates the phone sends twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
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
// Not locked: only the stream reader's task uses it.
class RecentUpdates {
 public:
  static constexpr std::size_t kDefaultCapacity = 2048;

  explicit RecentUpdates(std::size_t capacity = kDefaultCapacity);

  // True when the latest entry for `id` carries `hash` (nothing changes then); otherwise records
  // `hash` as the id's latest, makes it the most recently changed id, forgets the id changed longest
  // ago beyond the capacity, and returns false. An id seen again with another hash is new content for
  // the same conversation or message, not a duplicate.
  bool seenBefore(std::string_view id, const UpdateHash& hash);

 private:
  struct Entry {
    UpdateHash hash{};
    std::list<std::string>::iterator order;
  };

  std::size_t capacity_;
  std::list<std::string> order_;  // ids, the one changed longest ago first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quolink
