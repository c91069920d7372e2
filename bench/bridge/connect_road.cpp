// The road from start-up with a stored session to "connected" and to the first "conversations":
// brindlex-rcs in file mode against brindlex-phone-sim, once with answers as fast as loopback gives
// them and once with every answer of the simulator 100 ms late, several runs each. The difference
// of the two, in units of the delay, is the number of answers the road waits for one after another;
// the simulator's record lists the requests the bridge made on the way.
//
//   build/bin/bridge_connect_road [runs]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "quolink/session/settings.h"
#include "sim_process.h"
#include "subprocess.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Run {
  double connecting = 0, connected = 0, conversations = 0;  // ms from the start of the process
  std::vector<std::string> requests;                        // paths, in the order they arrived
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Short(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Run Once(quolink::testing::SimProcess& sim, const std::string& sessionFile, int delayMs) {
  sim.Post("/reset");
  sim.Post("/phone/reset");
  sim.Post("/answer-delay", {{"ms", delayMs}});
  testsupport::SubprocessOptions options;
  options.args = {"-session", sessionFile};
  options.env[std::string(quolink::kAccountAPIBaseEnv)] = sim.Account();
  options.env[std::string(quolink::kRelayAPIBaseEnv)] = sim.Relay();
  const auto start = Clock::now();
  auto child = testsupport::Subprocess::Start(BRINDLEX_RCS_PATH, std::move(options));
  if (!child) throw std::runtime_error(child.error().message());
  Run run;
  for (;;) {
    auto line = child->ReadLine(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the bridge went silent: " + line.error().message());
    const Json ev = Json::parse(*line);
    const std::string event = ev.value("event", "");
    const double at = Ms(Clock::now() - start);
    if (event == "state" && ev.value("state", "") == "connecting" && run.connecting == 0) run.connecting = at;
    if (event == "state" && ev.value("state", "") == "connected" && run.connected == 0) run.connected = at;
    if (event == "state" && ev.value("state", "") == "error") throw std::runtime_error(*line);
    if (event == "conversations") {
      run.conversations = at;
      break;
    }
  }
  for (const auto& r : sim.Requests()) run.requests.push_back(Short(r.value("path", "")));
  sim.Post("/answer-delay", {{"ms", 0}});
  child->CloseStdin();
  (void)child->Wait(std::chrono::seconds(30));
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  quolink::testing::SimProcess sim;
  // No heartbeats: the stream carries nothing but what the road asks for.
  sim.Post("/stream/heartbeat", {{"interval_ms", 0}});
  const auto dir = std::filesystem::temp_directory_path() / ("brindlex-road-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::string sessionFile = (dir / "rcs_session.json").string();
  sim.Post("/sessions", {{"kind", "qr"}, {"path", sessionFile}});

  std::vector<double> connected[2], conversations[2];
  std::vector<std::string> requests;
  const int delays[2] = {0, 100};
  for (int i = 0; i < runs; ++i) {
    for (int d = 0; d < 2; ++d) {
      Run run = Once(sim, sessionFile, delays[d]);
      connected[d].push_back(run.connected);
      conversations[d].push_back(run.conversations);
      if (d == 1) requests = run.requests;
      std::printf("run %d, delay %3d ms: connecting %6.1f ms, connected %6.1f ms, conversations %6.1f ms\n", i + 1,
                  delays[d], run.connecting, run.connected, run.conversations);
    }
  }
  const double c0 = Median(connected[0]), c1 = Median(connected[1]);
  const double v0 = Median(conversations[0]), v1 = Median(conversations[1]);
  std::printf("medians over %d runs: connected %.1f / %.1f ms, conversations %.1f / %.1f ms\n", runs, c0, c1, v0, v1);
  std::printf("answers waited for in a row: to connected %.2f, to conversations %.2f\n", (c1 - c0) / delays[1],
              (v1 - v0) / delays[1]);
  std::printf("requests of the last delayed run, in arrival order (until the listing was answered):\n");
  for (const auto& r : requests) std::printf("  %s\n", r.c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
