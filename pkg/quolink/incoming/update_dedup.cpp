// Newest-first lookup in the eight-slot ring of recent updates.
#include "quolink/incoming/update_dedup.h"

namespace quolink {

bool RecentUpdates::seenBefore(std::string_view id, const UpdateHash& hash) {
  // Written slots always come before unwritten ones when walking back from the newest, so stopping
  // at the first unused slot loses nothing.
  for (std::size_t back = 1; back <= kSlots; ++back) {
    const auto& slot = slots_[(recentUpdatesPtr_ + kSlots - back) % kSlots];
    if (!slot.used) break;
    if (slot.id == id) {
      if (slot.hash == hash) return true;
      break;
    }
  }
  auto& slot = slots_[recentUpdatesPtr_];
  slot.id.assign(id);
  slot.hash = hash;
  slot.used = true;
  recentUpdatesPtr_ = (recentUpdatesPtr_ + 1) % kSlots;
  return false;
}

}  // namespace quolink
