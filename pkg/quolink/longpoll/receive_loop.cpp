// ReceiveLoop: listen ids, the request per attempt, back-off, listen events and the tasks it starts.
#include "quolink/longpoll/receive_loop.h"

#include <fmt/format.h>

#include "base/timing.h"
#include "base/uuid.h"
#include "quolink/events/errors.h"
#include "quolink/longpoll/longpoll.h"
#include "quolink/longpoll/longpoll_reader.h"
#include "quolink/session/settings.h"
#include "quoproto/fixed_records.h"

namespace quolink {
namespace {

constexpr auto kGapBeforeUpdateRequest = std::chrono::seconds(60);

// One stream of a run as its reader sees the loop: frames go to the frame sink, the startup ack sets
// the session's skip count, a read time-out cancels the attempt.
class AttemptListener final : public StreamListener {
 public:
  AttemptListener(FrameSink& frames, std::atomic<std::int32_t>& skipCount, const std::atomic<bool>& disconnecting,
                  base::CancelFunc cancelAttempt)
      : frames_(frames),
        skipCount_(skipCount),
        disconnecting_(disconnecting),
        cancelAttempt_(std::move(cancelAttempt)) {}

  void onData(rpc::IncomingRPCMessage&& msg) override { frames_.HandleRPCMsg(std::move(msg)); }
  void onStartupAck(std::int32_t count) override { skipCount_.store(count); }
  void onReadTimeout() override { cancelAttempt_(); }
  bool closingOnPurpose() const override { return disconnecting_.load(); }

 private:
  FrameSink& frames_;
  std::atomic<std::int32_t>& skipCount_;
  const std::atomic<bool>& disconnecting_;
  base::CancelFunc cancelAttempt_;
};

}  // namespace

ReceiveLoop::ReceiveLoop(WebRequests& requests, TokenRefresher& refresher, std::shared_ptr<AuthData> auth,
                         FrameSink& frames, const EventSink& events, LoopWatch& watch, StopTokenSource& stop,
                         std::atomic<std::int32_t>& skipCount, base::Clock& clock, base::Logger logger)
    : requests_(requests),
      refresher_(refresher),
      auth_(std::move(auth)),
      frames_(frames),
      events_(events),
      watch_(watch),
      stop_(stop),
      skipCount_(skipCount),
      clock_(clock),
      logger_(std::move(logger)) {}

ReceiveLoop::~ReceiveLoop() { tasks_.Wait(); }

client::ReceiveMessagesRequest ReceiveLoop::buildReceiveRequest(const std::string& listenUUID) const {
  client::ReceiveMessagesRequest req;
  auto* auth = req.mutable_auth();
  auth->set_requestid(listenUUID);
  auth->set_network(auth_->AuthNetwork());
  auth->set_tachyonauthtoken(std::string(auth_->Token().TachyonAuthToken.View()));
  *auth->mutable_configversion() = quoproto::MakeConfigVersion();
  req.mutable_unknown()->mutable_unknown();
  return req;
}

void ReceiveLoop::backOff(int errors, base::Level level, std::string_view message,
                          const std::optional<base::Error>& err, const base::Logger& log,
                          std::optional<int> statusCode) {
  const auto seconds = std::int64_t{errors} * 5 + 10;
  auto line = log.At(level);
  if (err) line.Err(*err);
  if (statusCode) line.Int("statusCode", *statusCode);
  line.Int("sleep_seconds", seconds).Msg(message);
  // Neither the loop's token nor closeLongPolling cuts the wait short (the loop sees a superseded id
  // when it wakes); only the client's own stop does, so Disconnect can join the loop at once.
  (void)base::Sleep(stop_.stopToken(), std::chrono::seconds(seconds));
}

void ReceiveLoop::doLongPoll(const base::Context& ctx, bool loggedIn,
                             std::function<void(const base::Context&)> onFirstOpen, std::int64_t id) {
  const std::string listenUUID = base::UUID::NewRandom().String();
  const base::Logger log = logger_.With().Int("listen_id", id).Logger();
  log.Debug().Str("listen_uuid", listenUUID).Msg("Long polling starting");

  const std::optional<base::Context> stop = stop_.stopToken();

  // Raised when this loop exits; the pinger watches it.
  auto [loopDone, raiseLoopDone] = base::WithCancel(*stop);
  struct RaiseOnExit {
    base::CancelFunc fn;
    ~RaiseOnExit() { fn(); }
  } raiseOnExit{raiseLoopDone};
  std::unique_ptr<RunPinger> pinger;  // destroyed first on exit: stops and joins its tasks
  if (loggedIn) pinger = watch_.startRunPinger(loopDone, log, ctx);

  int errors = 1;
  std::optional<base::MonoTime> lastEnd;
  // A cancelled stop means Disconnect, whose closeLongPolling already superseded this id; checking it
  // too keeps a loop from spinning through cancelled attempts should the two ever disagree.
  while (listenID_.load() == id && !stop->Done()) {
    if (auto st = refresher_.refreshAuthToken(); !st) {
      auto wrapped = base::Error::Wrap("failed to refresh auth token", st.error());
      if (isFatalRefreshError(st.error())) {
        log.Error().Err(st.error()).Msg("Error refreshing auth token");
        if (loggedIn) events_.triggerEvent(events::ListenFatalError{wrapped});
        break;
      }
      if (loggedIn) events_.triggerEvent(events::ListenTemporaryError{wrapped});
      backOff(errors, base::Level::Error, "Error refreshing auth token, retrying in a while", st.error(), log);
      ++errors;
      continue;
    }

    log.Trace().Msg("Starting new long-polling request");
    auto request = buildReceiveRequest(listenUUID);
    auto [attemptCtx, cancelAttempt] = base::WithCancel(ctx);
    // Disconnect must also end an attempt that waits for headers or reads the body.
    auto stopReg = stop->OnDone(cancelAttempt);
    const std::string base = auth_->HasCookies() ? AccountAPIBase() : RelayAPIBase();
    auto response = requests_.makeProtobufHTTPRequestContext(attemptCtx, base + std::string(kReceiveMessagesPath),
                                                             request, kContentTypePBLite, /*longPoll=*/true);
    if (!response) {
      cancelAttempt();
      // Superseded (Reconnect, Disconnect) while waiting for the stream to open: the attempt was
      // cut on purpose, which is no error to report to the host.
      if (listenID_.load() != id || stop->Done()) {
        log.Debug().Err(response.error()).Msg("Long polling stopped while opening stream");
        break;
      }
      if (loggedIn) events_.triggerEvent(events::ListenTemporaryError{response.error()});
      backOff(errors, base::Level::Error, "Error making listen request, retrying in a while", response.error(), log);
      ++errors;
      continue;
    }
    const int status = response->StatusCode;
    if (status == 401 || status == 403) {
      std::string body = tryReadBody(*response->Body);
      cancelAttempt();
      log.Error().Int("status_code", status).Uint("resp_body_len", body.size()).Msg("Error making listen request");
      if (loggedIn) {
        events_.triggerEvent(
            events::ListenFatalError{events::MakeHTTPError(events::HTTPError{"polling", *response, std::move(body)})});
      }
      break;
    }
    if (status >= 400) {
      cancelAttempt();
      if (loggedIn) {
        std::string body = tryReadBody(*response->Body);
        events_.triggerEvent(events::ListenTemporaryError{
            events::MakeHTTPError(events::HTTPError{"polling", *response, std::move(body)})});
      } else {
        response->Body->Close();
      }
      backOff(errors, base::Level::Debug, "Error in long polling, retrying in a while", std::nullopt, log, status);
      ++errors;
      continue;
    }
    if (listenID_.load() != id) {
      cancelAttempt();
      log.Debug().Msg("Long polling stopped while opening stream, closing it");
      response->Body->Close();
      break;
    }
    if (errors > 0) {
      if (loggedIn) events_.triggerEvent(events::ListenRecovered{});
      errors = 0;
    }
    log.Debug().Int("statusCode", status).Msg("Long polling opened");
    {
      std::lock_guard lock(connMu_);
      longPollingConn_ = response->Body;
    }
    // closeLongPolling may have run between the id check and the store: it found no body to close.
    if (listenID_.load() != id) {
      cancelAttempt();
      response->Body->Close();
      std::lock_guard lock(connMu_);
      if (longPollingConn_ == response->Body) longPollingConn_.reset();
      break;
    }
    if (loggedIn && lastEnd && clock_.Monotonic() - *lastEnd > kGapBeforeUpdateRequest) {
      const auto gap = std::chrono::duration_cast<base::Duration>(clock_.Monotonic() - *lastEnd);
      log.Warn().Dur("disconnected_for", gap).Msg("Long polling was disconnected for a while, requesting updates");
      watch_.startRequestUpdatesAfterGap(log, "long polling was disconnected");
    }
    if (onFirstOpen) {
      auto action = std::move(onFirstOpen);
      onFirstOpen = nullptr;
      tasks_.Go([action, stopCopy = *stop] { action(stopCopy); });
    }

    // Cleared as each stream starts: only a closeLongPolling from here on makes its end expected.
    disconnecting_.store(false);
    AttemptListener listener(frames_, skipCount_, disconnecting_, cancelAttempt);
    LongPollReader(log, clock_, listener).readLongPoll(*response->Body);
    cancelAttempt();
    {
      std::lock_guard lock(connMu_);
      if (longPollingConn_ == response->Body) longPollingConn_.reset();
    }
    lastEnd = clock_.Monotonic();
  }
  log.Debug().Msg("Long polling stopped");
}

void ReceiveLoop::startLoopTask(const base::Context& ctx, bool loggedIn,
                                std::function<void(const base::Context&)> onFirstOpen) {
  (void)stop_.stopToken();
  // The id is taken here, on the caller's task, so that a closeLongPolling right after this call
  // supersedes the new loop even before its task runs.
  const std::int64_t id = listenID_.fetch_add(1) + 1;
  tasks_.Go([this, ctx, loggedIn, id, onFirstOpen = std::move(onFirstOpen)]() mutable {
    doLongPoll(ctx, loggedIn, std::move(onFirstOpen), id);
  });
}

void ReceiveLoop::closeLongPolling() {
  std::shared_ptr<BodyStream> conn;
  {
    std::lock_guard lock(connMu_);
    conn.swap(longPollingConn_);
  }
  logger_.Debug()
      .Int("current_listen_id", listenID_.load())
      .Bool("connection_open", conn != nullptr)
      .Msg("Closing long polling connection manually");
  listenID_.fetch_add(1);
  disconnecting_.store(true);
  if (conn) conn->Close();
}

}  // namespace quolink
