// StopSwitch: one cancellable token at a time, made on demand.
#include "quolink/session/stop_switch.h"

namespace quolink {

base::Context StopSwitch::stopToken() {
  std::lock_guard lock(mu_);
  if (!ctx_) {
    auto [stop, cancel] = base::WithCancel(base::Context::Background(clock_));
    ctx_ = stop;
    cancel_ = cancel;
  }
  return *ctx_;
}

void StopSwitch::stop() {
  std::lock_guard lock(mu_);
  if (ctx_) cancel_();
}

void StopSwitch::reset() {
  std::lock_guard lock(mu_);
  ctx_.reset();
}

}  // namespace quolink
