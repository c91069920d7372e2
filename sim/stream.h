// The receive stream of the simulated service: held-open responses that frames are pushed into.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

// How frames are cut into writes. The client must cope with a frame split over several reads;
// two frames in one write is what a loaded service can also do.
enum class Chunking { Whole, Split, Coalesce };

// Every open receive stream gets the frames pushed after it opened that are meant for its session
// (a frame without a session goes to every stream). A cut drops the connection without the end
// marker; an end writes "]]" and finishes the response.
class StreamHub {
 public:
  // Serves one receive request of `session` (browser source id, "" when unknown): "[[", the
  // `opening` frames, then pushed frames separated by commas, heartbeats every `heartbeat_ms` of
  // quiet when set, "]]" on end.
  void Serve(httplib::Response& res, const std::string& session = {}, std::vector<std::string> opening = {});

  // One pblite LongPollingPayload, as JSON text, for one session's streams or ("") for all.
  void Push(std::string frame, const std::string& session = {});
  void Cut(const std::string& session = {});
  // Arms a cut inside the stream: the next stream of `session` (any when "") to write sends only the
  // first `bytes` bytes of what it writes from now on (the opening, frames and heartbeats alike), then
  // drops its connection. A stream opening after the arming counts from its first byte.
  void CutAt(std::size_t bytes, const std::string& session = {});
  void End();
  void SetHeartbeat(std::int64_t ms);
  void SetChunking(Chunking mode);
  // At most this many frames that no open stream still has to write are kept for a stream that opens
  // later (the oldest go first). Frames an open stream has yet to write are always kept.
  void SetBacklogLimit(std::size_t frames);
  // How many frames the hub holds now, and how many it dropped undelivered to keep within the limit.
  std::size_t Retained();
  std::size_t DroppedUndelivered();
  void Shutdown();
  std::size_t Open(const std::string& session = {});

 private:
  struct Frame {
    std::size_t number;  // frames are numbered in push order, from 0
    std::string session;
    std::string text;
  };
  struct Cursor;
  std::uint64_t CutsLocked(const std::string& session);
  // Where the first kept frame numbered `number` or later is in frames_.
  std::size_t PositionLocked(std::size_t number) const;
  // Drops the frames no open stream still has to write: delivered ones, and the oldest undelivered
  // ones beyond the backlog limit.
  void TrimLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;  // the kept frames, in push order
  std::size_t nextNumber_ = 0;
  std::size_t backlogLimit_ = 1000;
  std::size_t droppedUndelivered_ = 0;
  std::set<const Cursor*> cursors_;  // the open streams' positions
  std::uint64_t cuts_ = 0;
  std::map<std::string, std::uint64_t> sessionCuts_;
  std::uint64_t ends_ = 0;
  std::int64_t heartbeatMs_ = 0;
  Chunking chunking_ = Chunking::Whole;
  std::map<std::string, std::size_t> open_;  // by session
  // By session: the first frame no stream of that session has written yet. The service keeps what
  // it could not deliver, so a stream that opens after a frame was pushed for its session (a client
  // reconnecting with the same session) still gets it.
  std::map<std::string, std::size_t> undelivered_;
  bool shutdown_ = false;
  // The armed cut of CutAt, under its own lock: writes happen with and without mu_ held.
  std::mutex cutMu_;
  std::optional<std::size_t> cutBudget_;
  std::string cutSession_;
};

StreamHub& Streams();

// Control endpoints: /stream/push {"frame": text, "session"?}, /stream/cut {"session"?}, /stream/end,
// /stream/heartbeat {"interval_ms": n}, /stream/chunking {"mode": "whole"|"split"|"coalesce"},
// GET /stream/open[?session=id] → {"open": n}.
void InstallStreamControl(httplib::Server& server);

}  // namespace sim
