// ReceiveLoop: the client's receive loop. Each run holds one listen id and opens one receive stream
// after another (refreshing the token first, backing off after errors) until a newer run supersedes
// it, the client stops, or an error ends the session; every frame goes to the frame sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/events/events.h"
#include "quolink/longpoll/loop_collaborators.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/stop_switch.h"
#include "quolink/session/task_group.h"
#include "quolink/web/token_refresher.h"
#include "quolink/web/web_requests.h"
#include "quoproto/client.pb.h"

namespace quolink {

class ReceiveLoop {
 public:
  // Every collaborator must outlive the loop. `skipCount` is the session's count of old events the
  // current stream announced (set by the stream, counted down by incoming handling).
  ReceiveLoop(WebRequests& requests, TokenRefresher& refresher, std::shared_ptr<AuthData> auth, FrameSink& frames,
              const EventSink& events, LoopWatch& watch, StopTokenSource& stop, std::atomic<std::int32_t>& skipCount,
              base::Clock& clock, base::Logger logger);
  // Joins the loop's tasks; the owner stops them first (closeLongPolling and the stop token).
  ~ReceiveLoop();
  ReceiveLoop(const ReceiveLoop&) = delete;
  ReceiveLoop& operator=(const ReceiveLoop&) = delete;

  // Starts a run on its own task. A logged-in run has a pinger and reports listen errors; pairing
  // starts its runs without. `onFirstOpen`, when set, runs once on a task of its own after the
  // run's first stream opened, with the stop token.
  void startLoopTask(const base::Context& ctx, bool loggedIn, std::function<void(const base::Context&)> onFirstOpen);
  // The run for listen id `id` (taken by startLoopTask); runs on the calling task until that id is
  // superseded or a fatal error.
  void doLongPoll(const base::Context& ctx, bool loggedIn, std::function<void(const base::Context&)> onFirstOpen,
                  std::int64_t id);
  // Ends the current run and its stream.
  void closeLongPolling();

  // Joins every task of the loop but the calling one (which stays for a later wait from elsewhere).
  void waitTasks() { tasks_.WaitOthers(); }

  std::int64_t listenID() const { return listenID_.load(); }
  // Runs and after-first-open tasks started and not yet joined, and those of them still running.
  std::size_t heldTasks() const { return tasks_.Held(); }
  std::size_t runningTasks() const { return tasks_.Running(); }

 private:
  void backOff(int errors, base::Level level, std::string_view message, const std::optional<base::Error>& err,
               const base::Logger& log, std::optional<int> statusCode = std::nullopt);
  client::ReceiveMessagesRequest buildReceiveRequest(const std::string& listenUUID) const;

  WebRequests& requests_;
  TokenRefresher& refresher_;
  std::shared_ptr<AuthData> auth_;
  FrameSink& frames_;
  const EventSink& events_;
  LoopWatch& watch_;
  StopTokenSource& stop_;
  std::atomic<std::int32_t>& skipCount_;
  base::Clock& clock_;
  base::Logger logger_;

  std::atomic<std::int64_t> listenID_{0};
  std::atomic<bool> disconnecting_{false};
  std::mutex connMu_;  // guards longPollingConn_ only (the atomic swap)
  std::shared_ptr<BodyStream> longPollingConn_;
  // The runs and their after-first-open tasks; finished ones are joined when the next starts.
  TaskGroup tasks_;  // last: joined before anything it uses goes away
};

}  // namespace quolink
