// The stream reader: opening check, read time-out watcher, frame dispatch, end-of-stream logging.
#include "quolink/longpoll/longpoll_reader.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pblite/deserialize.h"
#include "quolink/longpoll/longpoll_framing.h"

namespace quolink {

namespace {

// The read time-out: restarted on every read and after every data frame; when it fires it logs the
// times of the latest read and tells the listener. A restart only moves the due time: the timer is
// armed once and, when it finds the time-out moved on, re-armed for what is left. That is one timer a
// minute at most instead of one per read and per frame.
class ReadWatcher {
 public:
  ReadWatcher(const base::Logger& log, base::Clock& clock, StreamListener& listener)
      : log_(log), clock_(clock), listener_(listener) {}
  ~ReadWatcher() { Stop(); }

  void Restart() {
    std::lock_guard guard(mu_);
    due_ = clock_.Monotonic() + kLongPollReadTimeout;
    if (armed_ || stopped_) return;
    armed_ = true;
    timer_ = clock_.AfterFunc(kLongPollReadTimeout, [this] { Fire(); });
  }
  void Stop() {
    base::Timer timer;
    {
      std::lock_guard guard(mu_);
      stopped_ = true;
      timer = std::move(timer_);
    }
    timer.Stop();  // waits for a running Fire, which then finds the watcher stopped
  }

  void ReadStarted() {
    std::lock_guard guard(mu_);
    lastReadStart_ = clock_.Now();
  }
  void ReadEnded() {
    std::lock_guard guard(mu_);
    lastRead_ = clock_.Now();
  }

 private:
  void Fire() {
    base::WallTime start, end;
    {
      std::lock_guard guard(mu_);
      if (stopped_) return;
      const base::MonoTime now = clock_.Monotonic();
      if (now < due_) {
        // Replacing the timer whose callback this is: its Stop, called from here, returns at once.
        timer_ = clock_.AfterFunc(std::chrono::duration_cast<base::Duration>(due_ - now), [this] { Fire(); });
        return;
      }
      armed_ = false;
      start = lastReadStart_;
      end = lastRead_;
    }
    log_.Warn()
        .Str("last_read_start", base::FormatLocalRFC3339(start))
        .Str("last_read", base::FormatLocalRFC3339(end))
        .Msg("Long polling read timed out");
    listener_.onReadTimeout();
  }

  const base::Logger& log_;
  base::Clock& clock_;
  StreamListener& listener_;
  std::mutex mu_;  // guards everything below; the timer task reads and re-arms
  base::MonoTime due_{};
  bool armed_ = false;
  bool stopped_ = false;
  base::WallTime lastReadStart_{};
  base::WallTime lastRead_{};
  base::Timer timer_;
};

void dispatchFrame(const base::Logger& log, std::string_view frame, FrameSink& frames, StreamListener& listener,
                   ReadWatcher& watcher) {
  rpc::LongPollingPayload payload;
  if (auto st = pblite::Unmarshal(frame, payload); !st) {
    log.Error().Err(st.error()).Msg("Error deserializing pblite message");
    return;
  }
  if (payload.has_data()) {
    frames.HandleRPCMsg(std::move(*payload.mutable_data()));
    watcher.Restart();
  } else if (payload.has_ack()) {
    const std::int32_t count = payload.ack().count();
    listener.onStartupAck(count);
    log.At(count < 1 ? base::Level::Trace : base::Level::Debug)
        .Int("count", count)
        .Msg("Got startup ack count message");
  } else if (payload.has_startread()) {
    log.Trace().Msg("Got startRead message");
  } else if (payload.has_heartbeat()) {
    log.Trace().Msg("Got heartbeat message");
  } else {
    log.Warn().Uint("data_len", frame.size()).Msg("Got unknown message");
  }
}

}  // namespace

void LongPollReader::readLongPoll(BodyStream& body) {
  const base::Logger& log = log_;
  std::vector<std::uint8_t> buf(kLongPollReadSize);

  // The opening may arrive split over reads; whatever follows it in the same read is the first chunk.
  std::size_t have = 0;
  while (have < 2) {
    auto n = body.Read(std::span(buf).subspan(have));
    if (!n) {
      log.Error().Err(n.error()).Msg("Error reading opening bytes");
      body.Close();
      return;
    }
    if (*n == 0) break;
    have += *n;
  }
  const std::string_view received(reinterpret_cast<const char*>(buf.data()), have);
  if (received.substr(0, 2) != "[[") {
    log.Info().Msg("Opening is not [[");
    body.Close();
    return;
  }

  LongPollFraming framing;
  ReadWatcher watcher(log, clock_, listener_);
  watcher.Restart();

  auto process = [&](std::string_view chunk) {
    if (framing.EndMarkerSeen()) log.Warn().Msg("Didn't get EOF after stream end marker");
    watcher.Restart();
    framing.Feed(chunk);
    while (auto piece = framing.Next()) {
      switch (piece->kind) {
        case LongPollFraming::Piece::Kind::kFrame: dispatchFrame(log, piece->bytes, frames_, listener_, watcher); break;
        case LongPollFraming::Piece::Kind::kEndMarker: log.Trace().Msg("Got stream end marker"); break;
        case LongPollFraming::Piece::Kind::kGarbage:
        case LongPollFraming::Piece::Kind::kIncomplete:
          log.Error().Uint("data_len", piece->bytes.size()).Msg("Error deserializing pblite message");
          break;
      }
    }
    if (framing.HasPending()) log.Trace().Msg("Invalid JSON, reading next chunk");
  };
  // A frame that keeps growing past the limit ends the stream; the loop opens a new one.
  std::optional<base::Error> readErr;
  auto overLimit = [&] {
    if (framing.PendingSize() <= maxFrameSize_) return false;
    readErr = base::Error::New("long polling frame larger than " + std::to_string(maxFrameSize_) + " bytes");
    log.Error()
        .Int("pending_bytes", static_cast<std::int64_t>(framing.PendingSize()))
        .Err(*readErr)
        .Msg("Giving up on the stream");
    return true;
  };

  if (have > 2) process(received.substr(2));

  bool tooLarge = overLimit();
  while (!tooLarge) {
    watcher.ReadStarted();
    auto n = body.Read(buf);
    watcher.ReadEnded();
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    process(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    tooLarge = overLimit();
  }

  if (auto rest = framing.Finish(); rest && !tooLarge) {
    log.Warn().Uint("data_len", rest->bytes.size()).Msg("Stream ended inside a message, dropping it");
  }
  const bool quiet = (!readErr && framing.EndMarkerSeen()) || listener_.closingOnPurpose();
  auto line = log.At(quiet ? base::Level::Trace : base::Level::Warn);
  line.Err(readErr ? *readErr : base::Error::New("EOF"));
  line.Msg("Stopped reading data from server");
  watcher.Stop();
  body.Close();
}

}  // namespace quolink
