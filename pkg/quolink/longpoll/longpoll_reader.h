// readLongPoll: reads one receive stream to its end and hands each frame on by its content.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/logger.h"
#include "quolink/http/http_transport.h"
#include "quolink/quoproto/rpc.pb.h"

namespace quolink {

inline constexpr base::Duration kLongPollReadTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kLongPollReadSize = 32768;
// The most an unfinished frame may hold before the stream is given up as broken: far above any frame
// the service sends, low enough that a peer cannot make the client buffer without end.
inline constexpr std::size_t kLongPollMaxFrameSize = std::size_t{64} << 20;

// What one stream reads into, and the client state it touches.
struct LongPollStreamHooks {
  // Incoming handling of a `data` frame (HandleRPCMsg); runs on the reading task, which waits for it.
  // The frame is the hook's to keep: the reader drops it afterwards.
  std::function<void(rpc::IncomingRPCMessage&&)> onData;
  // Called from the clock's timer task when no read completed for 60 s; must make the pending read
  // fail (cancel the request or close the body) without blocking.
  std::function<void()> onTimeout;
  // Set by the stream's startup ack: how many following data events are replays.
  std::atomic<std::int32_t>* skipCount = nullptr;
  // Set by closeLongPolling: the stream's end is then expected and logged quietly.
  std::atomic<bool>* disconnecting = nullptr;
  std::size_t maxFrameSize = kLongPollMaxFrameSize;
};

// Reads `body` until it ends or fails, then closes it. Never throws; everything is logged.
void readLongPoll(const base::Logger& log, base::Clock& clock, BodyStream& body, const LongPollStreamHooks& hooks);

}  // namespace quolink
