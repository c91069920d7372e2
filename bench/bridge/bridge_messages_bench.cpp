// brindlex-rcs carrying messages, end to end against brindlex-phone-sim, each figure beside its floor
// measured in the same run.
//
// Incoming: the simulated phone pushes 10,000 live text messages, one message per update or 100 per
// update, the updates sent back to back, to a connected bridge, which answers each with a "message"
// line. The floor is the
// client library alone in a child process of the same kind (this program with --library-client):
// connected to the same simulator, it receives the same pushes and only counts the messages. Both
// are measured as the child's CPU time (/proc/<pid>/stat) from before the first push until the last
// message arrived; ratio = floor / bridge per message (goal at least 0.5: the bridge's conversion
// and output cost at most as much again as the library's own receiving).
//
// Download: "download_media" of a 20 MiB file until its "media" line has been read to the end,
// against the floor of a bare libcurl GET of the same sealed bytes from the same simulator, one raw
// AES-256-GCM pass over 20 MiB and one base64 encoding of 20 MiB (both into reused buffers). Wall
// time, since the simulator's side is part of both; ratio = floor / bridge (goal at least 0.7). The
// bridge's peak memory is its VmHWM, against the file size (goal at most 2.5).
//
// Download to a file: the same with a path, against the bare GET and GCM pass alone (goal at least
// 0.8), the bridge's memory flat in the file size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_curl_headers.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/logger.h"
#include "proc_stat.h"
#include "quolink/client/client.h"
#include "quolink/media/media_headers.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/settings.h"
#include "sim_process.h"
#include "subprocess.h"

namespace {

using Json = nlohmann::json;
using testsupport::Subprocess;
using testsupport::SubprocessOptions;

constexpr int kMessages = 10000;
constexpr std::size_t kMediaSize = 20 * 1024 * 1024;
// The connection's own follow-up (post-connect requests, first acknowledgements) is over by then.
constexpr auto kSettle = std::chrono::seconds(6);

// Lines of a child's standard output, read straight from the pipe (a "media" line is 27 MiB), with
// its standard error drained alongside so that logging never blocks it.
class ChildLines {
 public:
  explicit ChildLines(Subprocess& p) : p_(p) {}

  // Reads until `done` accepts a complete line (without its "\n"); throws after 60 s of silence.
  void Until(const std::function<bool(std::string_view)>& done) {
    for (;;) {
      std::size_t start = 0;
      bool stop = false;
      while (!stop) {
        const auto nl = buf_.find('\n', std::max(start, scanned_));
        if (nl == std::string::npos) break;
        stop = done(std::string_view(buf_).substr(start, nl - start));
        start = nl + 1;
      }
      buf_.erase(0, start);
      scanned_ = stop ? 0 : buf_.size();
      if (stop) return;
      pollfd fds[2] = {{p_.stdout_fd(), POLLIN, 0}, {errOpen_ ? p_.stderr_fd() : -1, POLLIN, 0}};
      if (::poll(fds, 2, 60000) <= 0) throw std::runtime_error("the child went silent");
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char sink[1 << 16];
        if (::read(p_.stderr_fd(), sink, sizeof sink) <= 0) errOpen_ = false;
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(p_.stdout_fd(), chunk_.data(), chunk_.size());
        if (n <= 0) throw std::runtime_error("the child closed its output");
        buf_.append(chunk_.data(), static_cast<std::size_t>(n));
      }
    }
  }

 private:
  Subprocess& p_;
  std::vector<char> chunk_ = std::vector<char>(1 << 20);
  std::string buf_;
  std::size_t scanned_ = 0;  // buf_ holds no "\n" before this
  bool errOpen_ = true;
};

struct Child {
  Child() = default;
  Child(Child&&) = default;
  std::unique_ptr<Subprocess> proc;
  std::unique_ptr<ChildLines> lines;

  void Send(const std::string& line) {
    if (auto st = proc->Write(line + "\n"); !st) throw std::runtime_error("write: " + st.error().message());
  }
  pid_t pid() const { return proc->pid(); }
  ~Child() {
    if (proc) {
      proc->CloseStdin();
      (void)proc->Wait();
    }
  }
};

Child StartChild(const quolink::testing::SimProcess& sim, const char* path, std::vector<std::string> args,
                 int pipeSize = 0) {
  SubprocessOptions options;
  options.args = std::move(args);
  options.stdout_pipe_size = pipeSize;
  options.env[std::string(quolink::kAccountAPIBaseEnv)] = sim.Account();
  options.env[std::string(quolink::kRelayAPIBaseEnv)] = sim.Relay();
  auto started = Subprocess::Start(path, std::move(options));
  if (!started) throw std::runtime_error(started.error().message());
  Child c;
  c.proc = std::make_unique<Subprocess>(std::move(*started));
  c.lines = std::make_unique<ChildLines>(*c.proc);
  return c;
}

bool StartsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// A bridge with the session handed in, connected, listed and settled.
Child StartBridge(const quolink::testing::SimProcess& sim, const Json& provisioned, int pipeSize = 0) {
  Child c = StartChild(sim, BRINDLEX_RCS_PATH, {"-session-ipc"}, pipeSize);
  c.Send(Json({{"cmd", "load_session"}, {"session", provisioned["document"]}}).dump());
  c.lines->Until([](std::string_view line) { return StartsWith(line, R"({"event":"conversations")"); });
  std::this_thread::sleep_for(kSettle);
  return c;
}

// The library alone: this program with --library-client, connected with the session and settled.
Child StartLibraryClient(const quolink::testing::SimProcess& sim, const Json& provisioned) {
  Child c = StartChild(sim, "/proc/self/exe", {"--library-client"});
  c.Send(provisioned["document"].get<std::string>());
  c.lines->Until([](std::string_view line) {
    if (StartsWith(line, "failed")) throw std::runtime_error(std::string(line));
    return line == "connected";
  });
  std::this_thread::sleep_for(kSettle);
  return c;
}

// The pushes of one round: kMessages text messages to conv-alice, `perUpdate` in each update, ids
// made unique by `tag` (the client drops what it has seen before).
std::vector<Json> Pushes(const std::string& session, const std::string& tag, int perUpdate) {
  std::vector<Json> out;
  for (int u = 0; u < kMessages / perUpdate; ++u) {
    Json messages = Json::array();
    for (int i = 0; i < perUpdate; ++i) {
      const int n = u * perUpdate + i;
      messages.push_back(
          {{"id", tag + "-" + std::to_string(n)},
           {"from", "p-alice"},
           {"text", "Message " + std::to_string(n) + ": see you at the usual place at half past twelve?"}});
    }
    out.push_back(
        {{"kind", "messages"}, {"conversation_id", "conv-alice"}, {"session", session}, {"messages", messages}});
  }
  return out;
}

struct Shared {
  quolink::testing::SimProcess sim;
  Shared() {
    sim.UseForClient();
    sim.Post("/recording", {{"on", false}});
    // No heartbeats: both children see the same quiet stream besides the pushes.
    sim.Post("/stream/heartbeat", {{"interval_ms", 0}});
  }
};

Shared& Sim() {
  static Shared shared;
  return shared;
}

// CPU seconds the child spent from the first push until it had handled every message; `wait` reads
// its answers until the last. The answers are read while the pushes go out: a bridge whose output
// is not read stops at a full pipe, and would then take the updates that piled up meanwhile in
// fewer, larger reads than it does when its reader keeps up.
double PushAndMeasure(quolink::testing::SimProcess& sim, Child& child, const std::vector<Json>& pushes,
                      const std::function<void()>& wait) {
  const double before = benchproc::CpuSeconds(child.pid());
  std::string refused;
  std::thread pusher([&] {
    for (const auto& push : pushes) {
      auto answer = sim.Post("/phone/push", push);
      if (!answer.contains("response_ids")) {
        refused = answer.dump();
        return;
      }
    }
  });
  try {
    wait();
  } catch (...) {
    pusher.join();
    throw;
  }
  pusher.join();
  if (!refused.empty()) throw std::runtime_error("push refused: " + refused);
  return benchproc::CpuSeconds(child.pid()) - before;
}

void BM_IncomingMessages(benchmark::State& state) {
  const int perUpdate = static_cast<int>(state.range(0));
  auto& sim = Sim().sim;
  const Json bridgeSession = sim.Post("/sessions", {{"kind", "qr"}});
  const Json librarySession = sim.Post("/sessions", {{"kind", "qr"}});
  Child bridge = StartBridge(sim, bridgeSession);
  Child library = StartLibraryClient(sim, librarySession);
  double bridgeCpu = 0, libraryCpu = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string tag = std::to_string(perUpdate) + "x" + std::to_string(round);
    // The floor first, then the bridge, each alone while the other child sits idle.
    auto pushes = Pushes(librarySession["browser_source_id"], "lib" + tag, perUpdate);
    libraryCpu += PushAndMeasure(sim, library, pushes, [&] {
      library.Send(std::to_string(round * kMessages));
      library.lines->Until([&](std::string_view line) {
        if (line == "timed out") throw std::runtime_error("the library client missed messages");
        return line == "reached";
      });
    });
    pushes = Pushes(bridgeSession["browser_source_id"], "br" + tag, perUpdate);
    int seen = 0;
    bridgeCpu += PushAndMeasure(sim, bridge, pushes, [&] {
      bridge.lines->Until([&](std::string_view line) {
        if (StartsWith(line, R"({"event":"message",)") &&
            line.find(R"("id":"br)" + tag + "-") != std::string_view::npos) {
          ++seen;
        }
        return seen == kMessages;
      });
    });
  }
  const double events = static_cast<double>(state.iterations()) * kMessages;
  state.counters["library_cpu_us_per_msg"] = libraryCpu * 1e6 / events;
  state.counters["bridge_cpu_us_per_msg"] = bridgeCpu * 1e6 / events;
  state.counters["ratio"] = libraryCpu / bridgeCpu;
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_IncomingMessages)
    ->ArgName("per_update")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One AES-256-GCM pass over the whole buffer, in place.
void RawGCMDecrypt(std::vector<std::uint8_t>& buf) {
  static const unsigned char key[32] = {1};
  static const unsigned char iv[12] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(buf.data());
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The headers of the GET the bridge makes for `uploaded`; the caller frees the list.
curl_slist* BareDownloadHeaders(const conversations::MediaContent& uploaded, const quolink::AuthData& auth) {
  client::DownloadAttachmentRequest req;
  req.mutable_info()->set_attachmentid(uploaded.mediaid());
  req.mutable_info()->set_encrypted(true);
  req.mutable_authdata()->set_tachyonauthtoken(std::string(auth.Token().TachyonAuthToken.View()));
  quolink::HTTPHeaders headers;
  quolink::util::AddDownloadHeaders(headers, base::Base64Encode(req.SerializeAsString()));
  return bench::BareCurlHeaders(headers);
}

// A provisioned session and kMediaSize random bytes uploaded once with it, so that the simulator
// serves the same stored sealed bytes to the floor and to the bridge.
struct MediaUpload {
  Json provisioned;
  std::shared_ptr<quolink::AuthData> auth;
  std::vector<std::uint8_t> plain;
  conversations::MediaContent uploaded;
};

MediaUpload UploadedMedia(quolink::testing::SimProcess& sim) {
  MediaUpload media;
  media.provisioned = sim.Post("/sessions", {{"kind", "qr"}});
  auto auth = quolink::AuthData::UnmarshalJSON(media.provisioned["document"].get<std::string>());
  if (!auth) throw std::runtime_error(auth.error().message());
  media.auth = *auth;
  media.plain.resize(kMediaSize);
  RAND_bytes(media.plain.data(), static_cast<int>(media.plain.size()));
  quolink::Client uploader(media.auth, std::nullopt, base::Logger::Nop(), quolink::HTTPSettings{});
  auto content = uploader.UploadMedia(base::Context::Background(), media.plain, "bench.bin", "application/zip");
  if (!content) throw std::runtime_error(content.error().message());
  media.uploaded = *content;
  return media;
}

// The floors' transfer: that GET on bare libcurl, the body thrown away as it arrives.
bool BareGet(CURL* easy, curl_slist* headers) {
  const std::string url = quolink::RelayAPIBase() + "/upload";
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK && status == 200;
}

void BM_DownloadMedia(benchmark::State& state) {
  auto& sim = Sim().sim;
  const auto [provisioned, auth, plain, uploaded] = UploadedMedia(sim);
  const std::string command = Json({{"cmd", "download_media"},
                                    {"mediaId", uploaded.mediaid()},
                                    {"keyB64", base::Base64Encode(uploaded.decryptionkey())},
                                    {"partId", "bench"}})
                                  .dump();
  const std::size_t lineSize = std::string_view(R"({"event":"media","imageB64":")").size() + (kMediaSize + 2) / 3 * 4 +
                               std::string_view(R"(","partId":"bench"})").size();

  // The capacity of the bridge's output pipe (0: the system's default, 64 KiB on Linux).
  Child bridge = StartBridge(sim, provisioned, static_cast<int>(state.range(0)) * 1024);
  const long rssBefore = benchproc::StatusKiB(bridge.pid(), "VmRSS");
  CURL* easy = curl_easy_init();
  std::vector<std::uint8_t> work = plain;
  std::vector<unsigned char> text((kMediaSize + 2) / 3 * 4 + 1);
  double floorSeconds = 0, bridgeSeconds = 0, bridgeCpu = 0;
  for (auto _ : state) {
    curl_slist* list = BareDownloadHeaders(uploaded, *auth);
    auto start = std::chrono::steady_clock::now();
    const bool fetched = BareGet(easy, list);
    RawGCMDecrypt(work);
    EVP_EncodeBlock(text.data(), plain.data(), static_cast<int>(plain.size()));
    benchmark::DoNotOptimize(text.data());
    floorSeconds += Seconds(std::chrono::steady_clock::now() - start);
    curl_slist_free_all(list);
    if (!fetched) {
      state.SkipWithError("the bare download failed");
      break;
    }

    start = std::chrono::steady_clock::now();
    const double cpuBefore = benchproc::CpuSeconds(bridge.pid());
    bridge.Send(command);
    std::size_t got = 0;
    bool media = false;
    bridge.lines->Until([&](std::string_view line) {
      media = StartsWith(line, R"({"event":"media",)");
      got = line.size();
      return media || StartsWith(line, R"({"event":"media_error")");
    });
    bridgeSeconds += Seconds(std::chrono::steady_clock::now() - start);
    bridgeCpu += benchproc::CpuSeconds(bridge.pid()) - cpuBefore;
    if (!media || got != lineSize) {
      state.SkipWithError("the bridge did not answer with the whole file");
      break;
    }
  }
  curl_easy_cleanup(easy);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorSeconds * 1e3 / n;
  state.counters["bridge_ms"] = bridgeSeconds * 1e3 / n;
  state.counters["ratio"] = floorSeconds / bridgeSeconds;
  state.counters["bridge_cpu_ms"] = bridgeCpu * 1e3 / n;
  const long hwm = benchproc::StatusKiB(bridge.pid(), "VmHWM");
  state.counters["bridge_rss_before_MiB"] = static_cast<double>(rssBefore) / 1024.0;
  state.counters["bridge_hwm_MiB"] = static_cast<double>(hwm) / 1024.0;
  state.counters["hwm_per_file_size"] = static_cast<double>(hwm) * 1024.0 / static_cast<double>(kMediaSize);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMediaSize));
}
BENCHMARK(BM_DownloadMedia)
    ->ArgName("pipe_KiB")
    ->Arg(0)
    ->Arg(1024)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// "download_media" with a path: the file is written to a new file there, not sent as base64. Floor:
// the same bare GET and one raw AES-256-GCM pass, without the base64 step. Memory: the bridge's
// VmHWM against its resident size before, which stays flat whatever the file's size.
void BM_DownloadMediaToFile(benchmark::State& state) {
  auto& sim = Sim().sim;
  const auto [provisioned, auth, plain, uploaded] = UploadedMedia(sim);
  char dirTemplate[] = "/tmp/brindlex-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string dir = dirTemplate;

  Child bridge = StartBridge(sim, provisioned);
  const long rssBefore = benchproc::StatusKiB(bridge.pid(), "VmRSS");
  CURL* easy = curl_easy_init();
  std::vector<std::uint8_t> work = plain;
  double floorSeconds = 0, fileSeconds = 0, bridgeSeconds = 0, bridgeCpu = 0;
  int round = 0;
  for (auto _ : state) {
    curl_slist* list = BareDownloadHeaders(uploaded, *auth);
    auto start = std::chrono::steady_clock::now();
    const bool fetched = BareGet(easy, list);
    RawGCMDecrypt(work);
    floorSeconds += Seconds(std::chrono::steady_clock::now() - start);
    // The second floor adds what any program that keeps the file does: writing it and flushing it.
    const auto fileStart = std::chrono::steady_clock::now();
    {
      const std::string floorPath = dir + "/floor.bin";
      const int fd = ::open(floorPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      for (std::size_t at = 0; fd >= 0 && at < work.size(); at += 1 << 20) {
        benchmark::DoNotOptimize(::write(fd, work.data() + at, std::min<std::size_t>(1 << 20, work.size() - at)));
      }
      if (fd >= 0) ::fsync(fd);
      if (fd >= 0) ::close(fd);
      ::unlink(floorPath.c_str());
    }
    fileSeconds += Seconds(std::chrono::steady_clock::now() - fileStart);
    curl_slist_free_all(list);
    if (!fetched) {
      state.SkipWithError("the bare download failed");
      break;
    }

    const std::string path = dir + "/file-" + std::to_string(++round);
    const std::string command = Json({{"cmd", "download_media"},
                                      {"mediaId", uploaded.mediaid()},
                                      {"keyB64", base::Base64Encode(uploaded.decryptionkey())},
                                      {"partId", "bench"},
                                      {"path", path}})
                                    .dump();
    start = std::chrono::steady_clock::now();
    const double cpuBefore = benchproc::CpuSeconds(bridge.pid());
    bridge.Send(command);
    bool media = false;
    bridge.lines->Until([&](std::string_view line) {
      media = StartsWith(line, R"({"event":"media",)");
      return media || StartsWith(line, R"({"event":"media_error")");
    });
    bridgeSeconds += Seconds(std::chrono::steady_clock::now() - start);
    bridgeCpu += benchproc::CpuSeconds(bridge.pid()) - cpuBefore;
    struct stat st {};
    const bool whole = ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == kMediaSize;
    ::unlink(path.c_str());
    if (!media || !whole) {
      state.SkipWithError("the bridge did not write the whole file");
      break;
    }
  }
  curl_easy_cleanup(easy);
  ::rmdir(dir.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorSeconds * 1e3 / n;
  state.counters["bridge_ms"] = bridgeSeconds * 1e3 / n;
  state.counters["ratio"] = floorSeconds / bridgeSeconds;
  state.counters["floor_with_file_ms"] = (floorSeconds + fileSeconds) * 1e3 / n;
  state.counters["ratio_with_file"] = (floorSeconds + fileSeconds) / bridgeSeconds;
  state.counters["bridge_cpu_ms"] = bridgeCpu * 1e3 / n;
  const long hwm = benchproc::StatusKiB(bridge.pid(), "VmHWM");
  state.counters["bridge_rss_before_MiB"] = static_cast<double>(rssBefore) / 1024.0;
  state.counters["bridge_hwm_MiB"] = static_cast<double>(hwm) / 1024.0;
  state.counters["hwm_growth_per_file_size"] =
      static_cast<double>(hwm - rssBefore) * 1024.0 / static_cast<double>(kMediaSize);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMediaSize));
}
BENCHMARK(BM_DownloadMediaToFile)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The child of the incoming floor: reads a session document from stdin, connects, says "connected",
// then for each number N it is sent answers "reached" once N live messages have arrived in all
// (or "timed out" after 60 s).
int LibraryClient() {
  std::string doc;
  if (!std::getline(std::cin, doc)) return 1;
  auto auth = quolink::AuthData::UnmarshalJSON(doc);
  if (!auth) {
    std::printf("failed: %s\n", auth.error().message().c_str());
    return 1;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t live = 0;
  std::uint64_t wanted = UINT64_MAX;
  quolink::Client client(*auth, std::nullopt, base::Logger::Nop(), quolink::HTTPSettings{});
  client.SetEventHandler([&](const quolink::events::Event& ev) {
    const auto* m = std::get_if<quolink::events::WrappedMessage>(&ev);
    if (m == nullptr || m->IsOld) return;
    std::lock_guard lock(mu);
    if (++live >= wanted) cv.notify_one();
  });
  // Connected and made the active session, as the bridge does.
  base::Status st = client.Connect(base::Context::Background());
  if (st) st = client.SetActiveSession(base::Context::Background());
  if (!st) {
    std::printf("failed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::unique_lock lock(mu);
    wanted = std::stoull(line);
    const bool reached = cv.wait_for(lock, std::chrono::seconds(60), [&] { return live >= wanted; });
    std::printf("%s\n", reached ? "reached" : "timed out");
    std::fflush(stdout);
  }
  client.Disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--library-client") return LibraryClient();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
