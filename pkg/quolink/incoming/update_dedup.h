// The bounded memory of recent updates, used to drop updates the phone sends twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace quolink {

// SHA-256 of an update's whole decrypted payload.
using UpdateHash = std::array<std::uint8_t, 32>;

// The latest content hash of each of the most recently changed ids. A service replays every update
// that was not acknowledged when a stream opens, however many newer ones came since, so a handful of
// entries is not enough to keep a replayed message from reaching the host a second time.
//
// All of its storage is taken when it is made and never grows or shrinks: a memory that lives as long
// as the paired session and fills one entry per message would otherwise scatter a few thousand small
// blocks, each living for minutes, through the heap the client's short-lived work churns, and pin
// pages the allocator could otherwise reuse. An id is kept as a 128-bit digest, so an entry has a
// fixed size (56 bytes; the default bound costs 128 KiB with its index).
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
  using IdKey = std::array<std::uint8_t, 16>;
  using Index = std::uint32_t;
  static constexpr Index kNone = UINT32_MAX;

  struct Entry {
    IdKey key{};
    UpdateHash hash{};
    Index older = kNone;  // in the order of change; for a free entry, `newer` links the free list
    Index newer = kNone;
  };

  static IdKey keyOf(std::string_view id);
  // The index's slot holding `key`, or the empty slot where it would go.
  std::size_t slotOf(const IdKey& key) const;
  void unlink(Index e);
  void linkNewest(Index e);
  // Takes the entry out of the index and the order and puts it on the free list.
  void release(Index e);

  std::mutex mu_;
  std::vector<Entry> entries_;  // exactly `capacity` entries
  // Open addressing over entry numbers (kNone: empty), a power of two at least twice the capacity
  // so probes stay short. Written here because the standard maps allocate a node per entry.
  std::vector<Index> slots_;
  Index oldest_ = kNone;
  Index newest_ = kNone;
  Index free_ = 0;  // the first free entry, linked through `newer`
};

}  // namespace quolink
