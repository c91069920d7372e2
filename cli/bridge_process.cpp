// Starting brindlex-rcs with posix_spawn and reading its event lines with poll.
#include "cli/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace cli {

namespace {

base::Error SysError(const std::string& what) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

int MillisUntil(base::Clock& clock, base::MonoTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

base::Result<BridgeProcess> BridgeProcess::Start(const BridgeOptions& options, base::Clock& clock) {
  if (::access(options.program.c_str(), X_OK) != 0) {
    return base::Fail(
        base::Error::New(fmt::format("cannot run the bridge {}: {}", options.program, std::strerror(errno))));
  }
  int in[2], out[2];
  if (!MakePipe(in)) return base::Fail(SysError("pipe"));
  if (!MakePipe(out)) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(SysError("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string log = options.logPath.empty() ? "/dev/null" : options.logPath;
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // A process group of its own: Ctrl-C on the terminal reaches only us, and we end the bridge in order.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_store{options.program};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Fail(
        base::Error::New(fmt::format("cannot start the bridge {}: {}", options.program, std::strerror(rc))));
  }
  BridgeProcess p(clock);
  p.pid_ = pid;
  p.in_ = in[1];
  p.out_ = out[0];
  return p;
}

BridgeProcess::BridgeProcess(BridgeProcess&& other) noexcept
    : clock_(other.clock_),
      pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      eof_(other.eof_),
      buffered_(std::move(other.buffered_)) {}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0) Close(clock_->Monotonic() + std::chrono::seconds(5));
}

base::Status BridgeProcess::Send(const nlohmann::json& command) {
  if (in_ < 0) return base::Fail(ErrBridgeEnded);
  std::string line = command.dump() + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Error::Wrap("write to the bridge", ErrBridgeEnded));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

std::optional<nlohmann::json> BridgeProcess::TakeLine() {
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) return parsed;
  }
}

Wake BridgeProcess::Next(base::MonoTime deadline, const std::vector<int>& watch) {
  for (;;) {
    if (auto line = TakeLine()) return Wake{Wake::Kind::Event, std::move(*line), -1};
    if (eof_ || out_ < 0) return Wake{Wake::Kind::Ended, {}, -1};
    std::vector<pollfd> fds{{out_, POLLIN, 0}};
    for (int fd : watch) fds.push_back({fd, POLLIN, 0});
    int wait = MillisUntil(*clock_, deadline);
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) return Wake{Wake::Kind::Ended, {}, -1};
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return Wake{Wake::Kind::Ready, {}, fds[i].fd};
    }
    if (n > 0 && fds[0].revents != 0) {
      char buf[65536];
      ssize_t got = ::read(out_, buf, sizeof buf);
      if (got > 0) {
        buffered_.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        eof_ = true;
      }
      continue;
    }
    if (n == 0 && clock_->Monotonic() >= deadline) return Wake{Wake::Kind::TimedOut, {}, -1};
  }
}

std::optional<int> BridgeProcess::Close(base::MonoTime deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  // Queued commands finish, then the bridge exits and its output ends.
  while (Next(deadline).kind == Wake::Kind::Event) {
  }
  if (!eof_) ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  if (!eof_ || got < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace cli
