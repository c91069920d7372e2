// PostConnect: what follows the first open of a receive stream.
#include "quolink/phone/post_connect.h"

#include <chrono>

#include "base/timing.h"
#include "quolink/phone/phone_requests.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettleBeforeActivation = 2s;
constexpr auto kSkipCountStep = 1s;
constexpr int kSkipCountSteps = 3;
constexpr auto kAfterAcks = 1s;
constexpr auto kBugleDefaultSlowAfter = 5s;
constexpr auto kBugleDefaultCheckEvery = 1h;

}  // namespace

PostConnect::PostConnect(SessionHandler& handler, PingNudge& nudge, const EventSink& events,
                         const std::atomic<std::int32_t>& skipCount, base::Clock& clock, base::Logger logger)
    : handler_(handler),
      nudge_(nudge),
      events_(events),
      skipCount_(skipCount),
      clock_(clock),
      logger_(std::move(logger)) {}

bool PostConnect::shouldCheckBugleDefault() {
  const auto now = clock_.Monotonic();
  std::lock_guard lock(bugleDefaultCheckLock_);
  if (lastBugleDefaultCheck_ && now - *lastBugleDefaultCheck_ < kBugleDefaultCheckEvery) return false;
  lastBugleDefaultCheck_ = now;
  return true;
}

// Every wait and request below watches `stop` (done only when the client disconnects), so that
// Disconnect can join this task at once instead of waiting out a sleep or a 60 s answer time-out.
void PostConnect::afterFirstOpen(const base::Context& stop) {
  if (!base::Sleep(stop, kSettleBeforeActivation)) return;

  // The phone replays old events first; activating before they are through may be refused.
  if (std::int32_t skip = skipCount_.load(); skip > 0) {
    logger_.Warn().Int("skip_count", skip).Msg("Skip count is non-zero in postConnect, waiting longer");
    for (int i = 0; i < kSkipCountSteps && skipCount_.load() > 0; ++i) {
      if (!base::Sleep(stop, kSkipCountStep)) return;
    }
    if (skip = skipCount_.load(); skip > 0) {
      logger_.Warn().Int("skip_count", skip).Msg("Skip count is still non-zero");
    }
    events_.triggerEvent(events::HackySetActiveMayFail{});
  }

  logger_.Debug().Msg("Sending acks before get updates request");
  handler_.sendAckRequest();
  if (!base::Sleep(stop, kAfterAcks)) return;

  logger_.Debug().Msg("Sending get updates request");
  if (auto st = setActiveSession(handler_, stop); !st) {
    if (stop.Done()) return;  // cut short by Disconnect: nothing failed
    logger_.Error().Err(st.error()).Msg("Failed to set active session");
    events_.triggerEvent(events::PingFailed{base::Error::Wrap("failed to set active session", st.error()), 0});
    return;
  }
  logger_.Debug().Msg("Sent set active session/get updates request");

  if (!shouldCheckBugleDefault()) {
    logger_.Debug().Msg("Skipping bugle default check, already checked recently");
    return;
  }
  // A slow answer is a hint that the phone is gone: ask the pinger to look now. Stopped (and a
  // running callback waited for) when the query is over.
  base::Timer slow = clock_.AfterFunc(kBugleDefaultSlowAfter, [this] {
    logger_.Warn().Msg("Checking bugle default on connect is taking long");
    nudge_.pingShortCircuit();
  });
  auto answer = isBugleDefault(handler_, stop);
  slow.Stop();
  if (!answer) {
    if (stop.Done()) return;
    logger_.Error().Err(answer.error()).Msg("Failed to check bugle default");
    return;
  }
  logger_.Debug().Bool("bugle_default", answer->success()).Msg("Got is bugle default response on connect");
}

}  // namespace quolink
