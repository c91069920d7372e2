// Starting a program under test on pipes, with deadlines on every wait.
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

// Launches a child process with pipes on stdin, stdout and stderr, then exchanges data with it and
// collects its exit status. Start builds the pipes, argument list and environment, forks, and
// returns the object that owns the parent's descriptors and the child. Reads keep surplus bytes in
// a buffer per stream, which line reads and whole-stream reads share. Wait polls a pidfd, so
// process exit goes through the same deadline helper as pipe traffic. A child that reads to end of
// input needs CloseStdin before ReadAll or Wait can finish.
extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Call it straight after the failing call, before anything else can overwrite errno.
base::Error Errno(std::string_view what) { return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

// Waits until fd is ready for `events` or the deadline passes.
base::Status PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed each turn, so interrupted polls don't extend the deadline. The cast truncates:
    // with 0.4 ms left this is 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(ErrTimedOut);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    // A hangup or error also counts as ready; the caller's next read or write then reports it.
    if (n > 0) return base::Ok();
    if (n < 0 && errno != EINTR) return base::Fail(Errno("poll"));
  }
}

// Exit code 3 gives 3, while death by SIGKILL (9) gives 137, the same as a plain exit(137).
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

base::Result<Subprocess> Subprocess::Start(const std::string& path, SubprocessOptions options) {
  int in[2];
  int out[2];
  int err[2];
  // Close-on-exec keeps the parent's pipe ends out of the new program. If it inherited in[1], it
  // would never see end of file on its own stdin.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return base::Fail(Errno("pipe"));
  }
  if (options.stdout_pipe_size > 0) ::fcntl(out[0], F_SETPIPE_SZ, options.stdout_pipe_size);

  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  // These pointers refer into argv_store, which must not change from here until execve.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    // Overridden and removed keys are both dropped here. With A=0, B=2, C=3 inherited and options
    // setting A to 1 and B to nullopt, the child gets C=3 and A=1.
    if (!options.env.contains(key)) env_store.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    if (value) env_store.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(Errno("fork"));
  // Ignored signals stay ignored across execve, hence the reset of SIGPIPE. A failed execve shows
  // up as exit status 127 from Wait, not as an error from Start.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Subprocess p;
  p.pid_ = pid;
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // pid_ is already set, so returning here makes p's destructor kill and reap the child.
  if (p.pidfd_ < 0) return base::Fail(Errno("pidfd_open"));
  p.stdin_fd_ = in[1];
  p.out_.fd = out[0];
  p.err_.fd = err[0];
  // Writing to a child that already exited must be an error, not the end of the test process.
  ::signal(SIGPIPE, SIG_IGN);
  return p;
}

// Resetting pid_ and the descriptors to -1 leaves the source's destructor nothing to kill or
// close.
Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      out_(std::exchange(o.out_, Stream{})),
      err_(std::exchange(o.err_, Stream{})),
      status_(o.status_) {}

Subprocess::~Subprocess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {pidfd_, stdin_fd_, out_.fd, err_.fd}) {
    if (fd >= 0) ::close(fd);
  }
}

base::Status Subprocess::Write(std::string_view data, Duration deadline) {
  if (stdin_fd_ < 0) return base::Fail(base::Error::New("stdin is closed"));
  auto until = Clock::now() + deadline;
  while (!data.empty()) {
    if (auto st = PollUntil(stdin_fd_, POLLOUT, until); !st) return st;
    ssize_t n = ::write(stdin_fd_, data.data(), std::min<std::size_t>(data.size(), 1 << 16));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(Errno("write"));
    }
    // A write may take only part of the chunk; the loop goes on with the rest. After a failure, an
    // unreported part of the data may already have been sent.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

void Subprocess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Makes a second call harmless and later Writes fail cleanly.
  stdin_fd_ = -1;
}

base::Result<std::string> Subprocess::ReadLineFrom(Stream& s, Duration deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    // The buffer is searched before polling, so a line already received is returned whatever the
    // deadline. Reading "a\nb" returns "a" and keeps "b".
    auto nl = s.buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = s.buffered.substr(0, nl);
      s.buffered.erase(0, nl + 1);
      return line;
    }
    // An unterminated last line stays in the buffer, where ReadAllFrom can still fetch it.
    if (s.eof) return base::Fail(ErrEndOfStream);
    if (auto st = PollUntil(s.fd, POLLIN, until); !st) return base::Fail(st.error());
    char buf[65536];
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("read"));
    if (n == 0) s.eof = true;
    s.buffered.append(buf, static_cast<std::size_t>(n));
  }
}

// On a timeout, what has arrived stays buffered for the next call. Only this stream is drained, so
// a child blocked on a full pipe for the other one makes this time out.
base::Result<std::string> Subprocess::ReadAllFrom(Stream& s, Duration deadline) {
  auto until = Clock::now() + deadline;
  while (!s.eof) {
    if (auto st = PollUntil(s.fd, POLLIN, until); !st) return base::Fail(st.error());
    char buf[65536];
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("read"));
    if (n == 0) s.eof = true;
    s.buffered.append(buf, static_cast<std::size_t>(n));
  }
  return std::exchange(s.buffered, {});
}

base::Result<std::string> Subprocess::ReadLine(Duration deadline) { return ReadLineFrom(out_, deadline); }
base::Result<std::string> Subprocess::ReadErrLine(Duration deadline) { return ReadLineFrom(err_, deadline); }
base::Result<std::string> Subprocess::ReadAll(Duration deadline) { return ReadAllFrom(out_, deadline); }
base::Result<std::string> Subprocess::ReadAllErr(Duration deadline) { return ReadAllFrom(err_, deadline); }

base::Result<int> Subprocess::Wait(Duration deadline) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  // The pidfd turns readable when the child exits, so waitpid below doesn't hang. After a timeout
  // the child keeps running and Wait can be called again.
  if (auto st = PollUntil(pidfd_, POLLIN, Clock::now() + deadline); !st) return base::Fail(st.error());
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(Errno("waitpid"));
  }
  status_ = DecodeStatus(status);
  return *status_;
}

}  // namespace testsupport
