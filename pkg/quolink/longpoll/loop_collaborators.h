// What the receive loop needs from the parts around it, as narrow interfaces: where the frames of a
// stream go, and the phone watch's side of a logged-in run.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

// Takes every data frame of a stream, on the reading task, which waits for it. The frame is handed
// over (the reader has no further use for it), so the handler keeps it without a copy.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void HandleRPCMsg(rpc::IncomingRPCMessage msg) = 0;
};

// The pinger of one logged-in run. Destroying it stops it and joins its tasks.
class RunPinger {
 public:
  virtual ~RunPinger() = default;
};

// The phone watch as the receive loop sees it.
class LoopWatch {
 public:
  virtual ~LoopWatch() = default;
  // A running pinger for a logged-in run: it ends when `stop` is done (the run ended) or when it is
  // destroyed. `ctx` (the run's own token) carries its requests and its reconnects.
  [[nodiscard]] virtual std::unique_ptr<RunPinger> startRunPinger(const base::Context& stop, base::Logger log,
                                                                  const base::Context& ctx) = 0;
  // Reports NoDataReceived and asks the phone for what it sent meanwhile, on a task of its own.
  virtual void startRequestUpdatesAfterGap(base::Logger log, std::string reason) = 0;
  // Moves the data-receive check to now + d unless it is already later.
  virtual void bumpNextDataReceiveCheck(base::Duration d) = 0;
};

}  // namespace quolink
