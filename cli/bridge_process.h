// brindlex-rcs as a child process: its standard input and output on pipes, event lines read with a
// deadline while also watching other descriptors (the terminal's input, the interrupt pipe).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace cli {

inline const base::Error ErrBridgeEnded = base::Error::New("brindlex-rcs ended");

struct BridgeOptions {
  std::string program;            // path of brindlex-rcs
  std::vector<std::string> args;  // after the program path
  std::string logPath;            // where its standard error goes ("" discards it)
};

// What one wait produced.
struct Wake {
  enum class Kind { Event, Ready, TimedOut, Ended };
  Kind kind = Kind::TimedOut;
  nlohmann::json event;  // Kind::Event
  int fd = -1;           // Kind::Ready: which watched descriptor can be read
};

class BridgeProcess {
 public:
  [[nodiscard]] static base::Result<BridgeProcess> Start(const BridgeOptions& options, base::Clock& clock);

  BridgeProcess(BridgeProcess&& other) noexcept;
  BridgeProcess& operator=(BridgeProcess&&) = delete;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  // Ends the child the way Close does if nobody did.
  ~BridgeProcess();

  // Writes one command line.
  [[nodiscard]] base::Status Send(const nlohmann::json& command);

  // The next event line, or the first of `watch` that can be read, or the deadline, or the end of the
  // bridge's output. Lines that are not JSON objects are skipped (the bridge writes none).
  Wake Next(base::MonoTime deadline, const std::vector<int>& watch = {});

  // Closes the bridge's standard input (its signal to finish) and waits until `deadline` for it to
  // exit, then kills it. The exit status, or nothing when it had to be killed.
  std::optional<int> Close(base::MonoTime deadline);

 private:
  BridgeProcess(base::Clock& clock) : clock_(&clock) {}
  std::optional<nlohmann::json> TakeLine();

  base::Clock* clock_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string buffered_;
};

}  // namespace cli
