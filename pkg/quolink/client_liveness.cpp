// The Client's phone watch: the host it gives the watch, and the pinger of each logged-in run.
#include "quolink/client_liveness.h"

#include "quolink/client.h"

namespace quolink {

base::Status ClientLivenessHost::setActiveSession(const base::Context& ctx) { return client_.SetActiveSession(ctx); }

base::Status ClientLivenessHost::reconnect(const base::Context& ctx) { return client_.Reconnect(ctx); }

void ClientLivenessHost::triggerEvent(const events::Event& event) { client_.triggerEvent(event); }

std::unique_ptr<DittoPinger> Client::startPhonePinger(const base::Context& stop, const base::Logger& log,
                                                      const base::Context& ctx) {
  // The run's own token carries both the pinger's requests and its reconnects.
  return phoneWatch_->startPinger(stop, log, ctx, ctx);
}

void Client::requestUpdatesAfterGap(const base::Logger& log, std::string_view reason) {
  phoneWatch_->startRequestUpdatesAfterGap(log, std::string(reason));
}

void Client::bumpNextDataReceiveCheck(base::Duration d) { phoneWatch_->bumpNextDataReceiveCheck(d); }

}  // namespace quolink
