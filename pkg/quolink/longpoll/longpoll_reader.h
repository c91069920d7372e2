// LongPollReader: reads one receive stream to its end and hands each frame on by its content.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/logger.h"
#include "quolink/http/http_transport.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

inline constexpr base::Duration kLongPollReadTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kLongPollReadSize = 32768;
// The most an unfinished frame may hold before the stream is given up as broken: far above any frame
// the service sends, low enough that a peer cannot make the client buffer without end.
inline constexpr std::size_t kLongPollMaxFrameSize = std::size_t{64} << 20;

// What a stream reader tells the part that runs it.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // A `data` frame (incoming handling, HandleRPCMsg); runs on the reading task, which waits for it.
  // The frame is the listener's to keep: the reader drops it afterwards.
  virtual void onData(rpc::IncomingRPCMessage&& msg) = 0;
  // The stream's startup ack: how many of the following data events are replays.
  virtual void onStartupAck(std::int32_t count) = 0;
  // No read completed for 60 s. Called from the clock's timer task; must make the pending read fail
  // (cancel the request or close the body) without blocking.
  virtual void onReadTimeout() = 0;
  // Whether the stream is being closed on purpose (closeLongPolling); its end is then logged quietly.
  virtual bool closingOnPurpose() const = 0;
};

// Reads receive streams, one at a time, into its listener.
class LongPollReader {
 public:
  // `log`, `clock` and `listener` must outlive the reader.
  LongPollReader(const base::Logger& log, base::Clock& clock, StreamListener& listener,
                 std::size_t maxFrameSize = kLongPollMaxFrameSize)
      : log_(log), clock_(clock), listener_(listener), maxFrameSize_(maxFrameSize) {}

  // Reads `body` until it ends or fails, then closes it. Never throws; everything is logged.
  void readLongPoll(BodyStream& body);

 private:
  const base::Logger& log_;
  base::Clock& clock_;
  StreamListener& listener_;
  std::size_t maxFrameSize_;
};

}  // namespace quolink
