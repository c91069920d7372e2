// Wake-ups of an idle connected client: how often its tasks leave a blocking wait while nothing
// arrives on the receive stream. Counted as the voluntary context switches of this process (the
// simulator runs in a process of its own), over a window that starts once the connection has
// settled. Linux only: the counts come from /proc.
//
//   build/bin/quolink_idle_wakeups [seconds]   (default 60)
//
// The total is the process's count (getrusage, which keeps those of threads that ended within the window,
// such as a ping's wait task) less this main thread's. Each live thread's count is listed beside it
// with the kernel function it waits in, since the threads carry no names.
#include <dirent.h>
#include <sys/resource.h>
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
#include "quolink/client/client.h"
#include "sim_process.h"

namespace {

// The whole process's voluntary context switches, those of threads that have ended included.
long ProcessSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

std::string WaitChannel(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string name;
  std::getline(in, name);
  return name;
}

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
  const long processBefore = ProcessSwitches();
  const auto before = Switches();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = Switches();
  const long processAfter = ProcessSwitches();

  long live = 0;
  long mainThread = 0;
  std::printf("idle window: %d s\n", seconds);
  for (const auto& [tid, count] : after) {
    auto it = before.find(tid);
    const long delta = count - (it == before.end() ? 0 : it->second);
    if (tid == self) {
      mainThread = delta;  // this main thread's own sleep
      continue;
    }
    std::printf("thread %ld (waits in %s): %ld\n", tid, WaitChannel(tid).c_str(), delta);
    live += delta;
  }
  const long total = processAfter - processBefore - mainThread;
  std::printf("threads that ended within the window: %ld\n", total - live);
  std::printf("total wake-ups: %ld (%.1f per minute)\n", total, 60.0 * static_cast<double>(total) / seconds);
  client.Disconnect();
  return 0;
}
