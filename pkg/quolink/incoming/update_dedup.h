// The ring of the eight most recent updates, used to drop updates the phone sends twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quolink {

// SHA-256 of an update's whole decrypted payload.
using UpdateHash = std::array<std::uint8_t, 32>;

// Not locked: only the stream reader's task uses it.
class RecentUpdates {
 public:
  static constexpr std::size_t kSlots = 8;

  // True when the most recent entry for `id` carries `hash` (the ring is then unchanged); otherwise
  // records (id, hash) over the oldest slot and returns false. An id seen again with another hash is
  // new content for the same conversation or message, not a duplicate.
  bool seenBefore(std::string_view id, const UpdateHash& hash);

 private:
  struct UpdateDedupItem {
    std::string id;
    UpdateHash hash{};
    bool used = false;
  };

  std::array<UpdateDedupItem, kSlots> slots_;
  std::size_t recentUpdatesPtr_ = 0;  // the slot to overwrite next
};

}  // namespace quolink
