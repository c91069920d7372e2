// The receive stream of the simulated service: held-open responses that frames are pushed into.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Every open receive stream gets the frames pushed after it opened. A cut drops the connection
// without the end marker; an end writes "]]" and finishes the response.
class StreamHub {
 public:
  // Serves one receive request: "[[", frames separated by commas as they are pushed, heartbeats
  // every `heartbeat_ms` of quiet when set, "]]" on end.
  void Serve(httplib::Response& res);

  void Push(std::string frame);  // one pblite LongPollingPayload, as JSON text
  void Cut();
  void End();
  void SetHeartbeat(std::int64_t ms);
  void Shutdown();
  std::size_t Open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::uint64_t cuts_ = 0;
  std::uint64_t ends_ = 0;
  std::int64_t heartbeatMs_ = 0;
  std::size_t open_ = 0;
  bool shutdown_ = false;
};

StreamHub& Streams();

// Control endpoints: /stream/push {"frame": text}, /stream/cut, /stream/end, /stream/heartbeat
// {"interval_ms": n}, GET /stream/open → {"open": n}.
void InstallStreamControl(httplib::Server& server);

}  // namespace sim
