// Starting a program under test with its three standard streams on pipes, and talking to it with
// reads and writes that give up after a deadline instead of hanging a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace testsupport {

struct SubprocessOptions {
  std::vector<std::string> args;                          // after the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or remove (nullopt) from ours
  // Capacity asked for the child's stdout pipe (0 keeps the system's default).
  int stdout_pipe_size = 0;
};

// Errors: ErrTimedOut when a deadline passed, ErrEndOfStream when the child closed the stream.
inline const base::Error ErrTimedOut = base::Error::New("timed out");
inline const base::Error ErrEndOfStream = base::Error::New("end of stream");

class Subprocess {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultDeadline = std::chrono::seconds(20);

  [[nodiscard]] static base::Result<Subprocess> Start(const std::string& path, SubprocessOptions options = {});

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  // Kills the child if it still runs, and reaps it.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // For drivers that run their own poll loop (benchmarks); do not mix with the buffered reads below.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return out_.fd; }
  int stderr_fd() const { return err_.fd; }

  // Writes all of data to the child's stdin.
  [[nodiscard]] base::Status Write(std::string_view data, Duration deadline = kDefaultDeadline);
  void CloseStdin();

  // One line of stdout / stderr without its "\n".
  [[nodiscard]] base::Result<std::string> ReadLine(Duration deadline = kDefaultDeadline);
  [[nodiscard]] base::Result<std::string> ReadErrLine(Duration deadline = kDefaultDeadline);
  // Everything until the child closes the stream.
  [[nodiscard]] base::Result<std::string> ReadAll(Duration deadline = kDefaultDeadline);
  [[nodiscard]] base::Result<std::string> ReadAllErr(Duration deadline = kDefaultDeadline);

  // The exit status, or 128 + signal number when a signal ended the child.
  [[nodiscard]] base::Result<int> Wait(Duration deadline = kDefaultDeadline);

 private:
  struct Stream {
    int fd = -1;
    std::string buffered;
    bool eof = false;
  };
  Subprocess() = default;
  static base::Result<std::string> ReadLineFrom(Stream& s, Duration deadline);
  static base::Result<std::string> ReadAllFrom(Stream& s, Duration deadline);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  Stream out_;
  Stream err_;
  std::optional<int> status_;
};

}  // namespace testsupport
