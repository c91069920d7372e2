// FreePagesReturner: a timer that arms the next one from its callback.
#include "bridge/malloc_tuning.h"

namespace bridge {

FreePagesReturner::FreePagesReturner(base::Clock& clock, base::Duration interval)
    : clock_(clock), interval_(interval) {
  arm();
}

FreePagesReturner::~FreePagesReturner() {
  {
    std::lock_guard guard(mu_);
    stopped_ = true;
  }
  // Waits for a callback under way; none arms another once stopped_ is set.
  timer_.Stop();
}

void FreePagesReturner::arm() {
  std::lock_guard guard(mu_);
  if (stopped_) return;
  timer_ = clock_.AfterFunc(interval_, [this] {
    if (ReturnFreePages()) arm();
  });
}

}  // namespace bridge
