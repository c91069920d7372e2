// brindlex-rcs end to end: command throughput (closed loop), start-up time to the first event, idle
// anonymous memory. Each is measured beside a baseline run the same way on `cat`/`echo`, so the
// figures read as ratios on whatever machine runs them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridge/in_cmd.h"
#include "proc_stat.h"
#include "quolink/session/settings.h"
#include "sim_process.h"
#include "subprocess.h"

namespace {

using testsupport::Subprocess;
using testsupport::SubprocessOptions;

constexpr int kMaxInFlight = 100;
constexpr std::int64_t kCommandsPerIteration = 200000;
// Answered by exactly one "error" event while unpaired.
constexpr std::string_view kCommand = R"({"cmd":"react","messageId":"m1","emoji":"x"})"
                                      "\n";

Subprocess Start(const char* path, std::vector<std::string> args) {
  SubprocessOptions options;
  options.args = std::move(args);
  auto p = Subprocess::Start(path, std::move(options));
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

// Sends `total` lines keeping at most kMaxInFlight unanswered; false if a busy error was seen.
bool DriveClosedLoop(Subprocess& p, std::int64_t total) {
  std::string batch;
  for (int i = 0; i < kMaxInFlight; ++i) batch.append(kCommand);
  std::int64_t sent = 0;
  std::int64_t answered = 0;
  std::string pending_write;
  bool busy = false;
  char buf[1 << 16];
  std::string tail;  // an answer split across reads
  while (answered < total) {
    if (pending_write.empty() && sent < total) {
      std::int64_t room = std::min<std::int64_t>(kMaxInFlight - (sent - answered), total - sent);
      if (room > 0) {
        pending_write.assign(batch.data(), static_cast<std::size_t>(room) * kCommand.size());
        sent += room;
      }
    }
    pollfd fds[2] = {{p.stdout_fd(), POLLIN, 0},
                     {p.stdin_fd(), static_cast<short>(pending_write.empty() ? 0 : POLLOUT), 0}};
    if (::poll(fds, 2, 10000) <= 0) throw std::runtime_error("driver stalled");
    if (fds[1].revents & POLLOUT) {
      ssize_t n = ::write(p.stdin_fd(), pending_write.data(), pending_write.size());
      if (n > 0) pending_write.erase(0, static_cast<std::size_t>(n));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(p.stdout_fd(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("child closed its output");
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      for (char c : chunk) answered += (c == '\n');
      // "busy" can straddle two reads; keep a short tail to find it anyway.
      tail.append(chunk);
      if (tail.find("is busy") != std::string::npos) busy = true;
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
  }
  return !busy;
}

void RunThroughput(benchmark::State& state, const char* path, std::vector<std::string> args) {
  Subprocess p = Start(path, std::move(args));
  bool valid = true;
  double cpu_before = benchproc::CpuSeconds(p.pid());
  for (auto _ : state) valid = DriveClosedLoop(p, kCommandsPerIteration) && valid;
  double total = static_cast<double>(state.iterations() * kCommandsPerIteration);
  // The child's own CPU per command: steadier than wall time on a shared machine.
  state.counters["child_cpu_us_per_cmd"] = (benchproc::CpuSeconds(p.pid()) - cpu_before) * 1e6 / total;
  state.SetItemsProcessed(state.iterations() * kCommandsPerIteration);
  if (!valid) state.SkipWithError("a busy error appeared: run invalid");
  p.CloseStdin();
  (void)p.Wait();
}

void BM_Throughput_Bridge(benchmark::State& state) { RunThroughput(state, BRINDLEX_RCS_PATH, {"-session-ipc"}); }
void BM_Throughput_BaselineCat(benchmark::State& state) { RunThroughput(state, "/bin/cat", {}); }
// This benchmark program itself in --line-echo mode: each line answered with one unbuffered gather
// write of the line and its end, as the bridge writes every event, but with no parsing, queue or worker.
void BM_Throughput_BaselineLineEcho(benchmark::State& state) {
  RunThroughput(state, "/proc/self/exe", {"--line-echo"});
}
// The same echo on the bridge's two tasks: a reader that cuts lines and hands them over in batches,
// and a worker that writes each with one gather write. What the bridge adds to this is its own work.
void BM_Throughput_BaselineTwoTaskEcho(benchmark::State& state) {
  RunThroughput(state, "/proc/self/exe", {"--two-task-echo"});
}
// The two-task echo again, each line carried in the bridge's command record (bridge::InCmd) instead
// of a bare string: what the record's size costs on its way from one task to the other.
void BM_Throughput_BaselineTwoTaskEchoInCmd(benchmark::State& state) {
  RunThroughput(state, "/proc/self/exe", {"--two-task-echo-incmd"});
}

// From start to the first line of output.
void RunStartup(benchmark::State& state, const char* path, const std::vector<std::string>& args) {
  for (auto _ : state) {
    Subprocess p = Start(path, args);
    auto line = p.ReadLine();
    if (!line) {
      state.SkipWithError(line.error().message().c_str());
      break;
    }
    state.PauseTiming();
    p.CloseStdin();
    (void)p.Wait();
    state.ResumeTiming();
  }
}

void BM_Startup_Bridge(benchmark::State& state) {
  RunStartup(state, BRINDLEX_RCS_PATH, {"-session", "/nonexistent/brindlex-bench/session.json"});
}
void BM_Startup_BaselineEcho(benchmark::State& state) { RunStartup(state, "/bin/echo", {"x"}); }

long RssAnonKiB(pid_t pid) { return benchproc::StatusKiB(pid, "RssAnon"); }

// Anonymous resident memory once the process answered one command and sits idle.
void RunIdleRss(benchmark::State& state, const char* path, const std::vector<std::string>& args) {
  long kib = 0;
  for (auto _ : state) {
    Subprocess p = Start(path, args);
    if (!p.Write(kCommand) || !p.ReadLine()) {
      state.SkipWithError("no answer");
      break;
    }
    kib = RssAnonKiB(p.pid());
    p.CloseStdin();
    (void)p.Wait();
  }
  state.counters["rss_anon_KiB"] = static_cast<double>(kib);
}

void BM_IdleRssAnon_Bridge(benchmark::State& state) { RunIdleRss(state, BRINDLEX_RCS_PATH, {"-session-ipc"}); }

// The same with a client connected to the simulated phone: a session handed in, connected and
// listed, then idle with its receive stream open.
void BM_IdleRssAnon_BridgeConnected(benchmark::State& state) {
  quolink::testing::SimProcess sim;
  long kib = 0;
  for (auto _ : state) {
    auto provisioned = sim.Post("/sessions", {{"kind", "qr"}});
    SubprocessOptions options;
    options.args = {"-session-ipc"};
    options.env[std::string(quolink::kAccountAPIBaseEnv)] = sim.Account();
    options.env[std::string(quolink::kRelayAPIBaseEnv)] = sim.Relay();
    auto started = Subprocess::Start(BRINDLEX_RCS_PATH, std::move(options));
    if (!started) throw std::runtime_error(started.error().message());
    Subprocess& p = *started;
    nlohmann::json cmd = {{"cmd", "load_session"}, {"session", provisioned["document"]}};
    if (!p.Write(cmd.dump() + "\n")) {
      state.SkipWithError("write failed");
      break;
    }
    bool listed = false;
    while (auto line = p.ReadLine()) {
      if (line->find("\"event\":\"conversations\"") != std::string::npos) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      state.SkipWithError("never connected");
      break;
    }
    // Idle: the connection's own follow-up (the phone's pushed updates, acknowledgements) settles.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kib = RssAnonKiB(p.pid());
    p.CloseStdin();
    (void)p.Wait();
  }
  state.counters["rss_anon_KiB"] = static_cast<double>(kib);
}
void BM_IdleRssAnon_BaselineCat(benchmark::State& state) { RunIdleRss(state, "/bin/cat", {}); }

// Echoes each input line with one writev: the line, then "\n".
int LineEcho() {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::array<iovec, 2> iov{iovec{pending.data() + start, nl - start}, iovec{const_cast<char*>("\n"), 1}};
      if (::writev(1, iov.data(), 2) < 0) return 1;
    }
    pending.erase(0, start);
  }
}

// Lines handed from the reading task to the writing task: at most kMaxBatch in one push, and the
// writer takes every waiting line at once.
template <class Record>
class LineQueue {
 public:
  void Push(std::vector<Record>& lines) {
    {
      std::lock_guard lock(mu_);
      // As the bridge's queue: a batch handed to an empty queue moves no record.
      if (lines_.empty()) {
        lines_.swap(lines);
      } else {
        for (auto& line : lines) lines_.push_back(std::move(line));
      }
      lines.clear();
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  bool PopAll(std::vector<Record>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || closed_; });
    out.swap(lines_);
    return !out.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> lines_;
  bool closed_ = false;
};

// A line as each kind of record carries it.
std::string& LineOf(std::string& line) { return line; }
std::string& LineOf(bridge::InCmd& cmd) { return cmd.Body; }

template <class Record>
int TwoTaskEcho() {
  constexpr std::size_t kMaxBatch = 64;
  LineQueue<Record> queue;
  std::thread writer([&] {
    std::vector<Record> records;
    while (queue.PopAll(records)) {
      for (auto& record : records) {
        std::string& line = LineOf(record);
        std::array<iovec, 2> iov{iovec{line.data(), line.size()}, iovec{const_cast<char*>("\n"), 1}};
        if (::writev(1, iov.data(), 2) < 0) return;
      }
    }
  });
  std::string pending;
  std::vector<Record> batch;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      LineOf(batch.emplace_back()).assign(pending.data() + start, nl - start);
      if (batch.size() >= kMaxBatch) queue.Push(batch);
    }
    pending.erase(0, start);
    if (!batch.empty()) queue.Push(batch);
  }
  queue.Close();
  writer.join();
  return 0;
}

}  // namespace

BENCHMARK(BM_Throughput_BaselineCat)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Throughput_BaselineLineEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Throughput_BaselineTwoTaskEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Throughput_BaselineTwoTaskEchoInCmd)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Throughput_Bridge)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Startup_BaselineEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Startup_Bridge)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleRssAnon_BaselineCat)->Iterations(3);
BENCHMARK(BM_IdleRssAnon_Bridge)->Iterations(3);
BENCHMARK(BM_IdleRssAnon_BridgeConnected)->Iterations(3);

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--line-echo") return LineEcho();
  if (argc > 1 && std::string_view(argv[1]) == "--two-task-echo") return TwoTaskEcho<std::string>();
  if (argc > 1 && std::string_view(argv[1]) == "--two-task-echo-incmd") return TwoTaskEcho<bridge::InCmd>();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
