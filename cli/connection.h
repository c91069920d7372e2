// One run of the bridge for one command: started with the session file, waited on until it is
// connected (or pairing), then asked and answered, with every wait bounded by the command's deadline
// and ended early by Ctrl-C.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "cli/bridge_process.h"

namespace cli {

inline const base::Error ErrInterrupted = base::Error::New("interrupted");
inline const base::Error ErrNotPaired = base::Error::New("not paired");

struct Options {
  std::string session;  // the session file
  std::string bridge;   // brindlex-rcs
  std::string log;      // the bridge's log file, or ""
  bool json = false;
  bool color = false;
  bool terminal = false;                        // standard output is a terminal
  std::optional<std::chrono::seconds> timeout;  // per command; each command has its default
};

// What a wait answers for each event: keep waiting, done (this event is the answer), or a failure
// with its text.
struct Verdict {
  enum class Kind { Skip, Done, Fail };
  Kind kind = Kind::Skip;
  std::string failure;
  static Verdict Skip() { return {}; }
  static Verdict Done() { return {Kind::Done, {}}; }
  static Verdict Fail(std::string text) { return {Kind::Fail, std::move(text)}; }
};
using Judge = std::function<Verdict(const nlohmann::json&)>;

class Connection {
 public:
  // Starts the bridge on the session file and waits for "connected" and the listing that follows it.
  // ErrNotPaired when there is no session (no file, or the bridge reports unpaired).
  [[nodiscard]] static base::Result<Connection> Open(const Options& options, base::Clock& clock, int interruptFd,
                                                     std::chrono::seconds timeout);
  // Starts the bridge without waiting for a connection: for pairing, which expects "unpaired".
  [[nodiscard]] static base::Result<Connection> Start(const Options& options, base::Clock& clock, int interruptFd,
                                                      std::chrono::seconds timeout);

  [[nodiscard]] base::Status Send(const nlohmann::json& command) { return bridge_.Send(command); }

  // Events until `judge` says Done (that event) or Fail; a "state" event of unpaired or error fails
  // the wait too unless the judge decided on it. `what` names the answer in the failure texts.
  [[nodiscard]] base::Result<nlohmann::json> Await(const std::string& what, const Judge& judge);

  // The next event or a ready descriptor of `watch`, without a deadline (watch and chat run until
  // stopped); first the events that came while Open waited for the connection, which a watcher
  // must not miss. Ended bridge and interrupt come back as errors.
  [[nodiscard]] base::Result<Wake> NextLive(const std::vector<int>& watch);

  // A command that answers nothing on success ("react", "mark_read") has finished once an answer to a
  // later command arrives: the bridge runs commands one at a time, in order. The later command is a
  // fetch of a placeholder thread, which the bridge refuses at once without asking the phone.
  [[nodiscard]] base::Status Barrier(const std::string& cmd);

  // Ends the bridge: standard input closed, its queued commands finish (after a failed wait it gets
  // only a short grace).
  void Close();

  // The listing that followed the connection (a "conversations" event, or an "error" when it failed).
  const nlohmann::json& FirstListing() const { return firstListing_; }

  // Restarts the command's deadline: for the long waits of pairing, each step gets the whole time.
  void RestartDeadline() { deadline_ = clock_->Monotonic() + timeout_; }

 private:
  Connection(BridgeProcess bridge, base::Clock& clock, int interruptFd, std::chrono::seconds timeout)
      : bridge_(std::move(bridge)),
        clock_(&clock),
        interruptFd_(interruptFd),
        timeout_(timeout),
        deadline_(clock.Monotonic() + timeout) {}

  base::Result<nlohmann::json> AwaitOnce(const std::string& what, const Judge& judge);

  BridgeProcess bridge_;
  base::Clock* clock_;
  int interruptFd_;
  std::chrono::seconds timeout_;
  base::MonoTime deadline_;
  int barriers_ = 0;
  bool failed_ = false;  // a wait failed or was interrupted
  std::deque<nlohmann::json> early_;
  nlohmann::json firstListing_;
};

bool IsEvent(const nlohmann::json& ev, std::string_view name);
std::string Str(const nlohmann::json& j, const char* key);

}  // namespace cli
