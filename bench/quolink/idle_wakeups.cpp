// Wake-ups of an idle connected client: how often its tasks leave a blocking wait while nothing
// arrives on the receive stream. Counted as the voluntary context switches of every thread of this
// process (the simulator runs in a process of its own), over a window that starts once the
// connection has settled.
//
//   build/bin/quolink_idle_wakeups [seconds]   (default 60)
//
// Prints each thread's count and the total; the threads carry no names, so the report lists them by
// id in the order they were started.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "quolink/client.h"
#include "sim_process.h"

namespace {

// Voluntary context switches of each thread of this process, by thread id.
std::map<long, long> Switches() {
  std::map<long, long> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[std::atol(entry->d_name)] = std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  quolink::testing::SimProcess sim;
  sim.UseForClient();
  sim.Post("/phone/reset");
  // No heartbeats: the stream stays silent, as an idle one between the service's keep-alives.
  sim.Post("/stream/heartbeat", {{"interval_ms", 0}});
  std::string doc = sim.Post("/sessions", {{"kind", "qr"}})["document"];
  auto auth = *quolink::AuthData::UnmarshalJSON(doc);
  quolink::Client client(auth, std::nullopt, base::Logger::Nop(), quolink::HTTPSettings{});
  if (auto st = client.Connect(base::Context::Background()); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().message().c_str());
    return 1;
  }
  // The post-connect sequence (about 3 s, then its requests) is over well within this.
  std::this_thread::sleep_for(std::chrono::seconds(10));

  const long self = static_cast<long>(getpid());
  const auto before = Switches();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = Switches();

  long total = 0;
  std::printf("idle window: %d s\n", seconds);
  for (const auto& [tid, count] : after) {
    auto it = before.find(tid);
    const long delta = count - (it == before.end() ? 0 : it->second);
    if (tid == self) continue;  // this main thread's own sleep
    std::printf("thread %ld: %ld\n", tid, delta);
    total += delta;
  }
  std::printf("total wake-ups: %ld (%.1f per minute)\n", total, 60.0 * static_cast<double>(total) / seconds);
  client.Disconnect();
  return 0;
}
