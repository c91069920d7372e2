// brindlex-rcs over pipes against brindlex-phone-sim: starting both, sending commands and waiting
// for the events that answer them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quolink/session/settings.h"
#include "schema_check.h"
#include "scratch_dir.h"
#include "sim_process.h"
#include "subprocess.h"

namespace bridgetest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kConnected = "Google Messages RCS Connected";

inline bool IsEvent(const Json& ev, std::string_view name) { return ev.value("event", "") == name; }
inline bool IsState(const Json& ev, std::string_view state, std::string_view message = {}) {
  return IsEvent(ev, "state") && ev.value("state", "") == state &&
         (message.empty() || ev.value("message", "") == message);
}
inline std::function<bool(const Json&)> Event(std::string name) {
  return [name = std::move(name)](const Json& ev) { return IsEvent(ev, name); };
}
inline std::function<bool(const Json&)> State(std::string state, std::string message = {}) {
  return
      [state = std::move(state), message = std::move(message)](const Json& ev) { return IsState(ev, state, message); };
}

using testsupport::ModeOf;
using testsupport::ScratchDir;

class Rcs {
 public:
  // `env` is added to the bridge's environment.
  Rcs(const quolink::testing::SimProcess& sim, std::vector<std::string> args,
      const std::map<std::string, std::string>& env = {}) {
    testsupport::SubprocessOptions options;
    options.args = std::move(args);
    for (const auto& [name, value] : env) options.env[name] = value;
    options.env["HOME"] = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/home";  // never the real one
    options.env[std::string(quolink::kAccountAPIBaseEnv)] = sim.Account();
    options.env[std::string(quolink::kRelayAPIBaseEnv)] = sim.Relay();
    auto p = testsupport::Subprocess::Start(BRINDLEX_RCS_PATH, std::move(options));
    if (!p) throw std::runtime_error(p.error().message());
    proc_ = std::make_unique<testsupport::Subprocess>(std::move(*p));
  }
  ~Rcs() { ExpectEventsMatchSchema(all_); }
  Rcs(const Rcs&) = delete;
  Rcs& operator=(const Rcs&) = delete;

  void Send(const Json& cmd) {
    auto st = proc_->Write(cmd.dump() + "\n");
    if (!st) throw std::runtime_error("write to brindlex-rcs failed: " + st.error().message());
  }

  // Events up to and including the first that matches; throws when none comes before the deadline.
  std::vector<Json> Until(const std::function<bool(const Json&)>& match, std::chrono::milliseconds deadline = 20s) {
    std::vector<Json> seen;
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto line = proc_->ReadLine(std::max(left, 1ms));
      if (!line) {
        // Stop the bridge to read what it logged: the reason is usually there.
        ::kill(proc_->pid(), SIGKILL);
        throw std::runtime_error("no matching event (" + line.error().message() + "); seen: " + Json(seen).dump() +
                                 "; stderr: " + proc_->ReadAllErr(2s).value_or("<unreadable>"));
      }
      auto ev = Json::parse(*line);
      all_.push_back(ev);
      seen.push_back(ev);
      if (match(ev)) return seen;
    }
  }
  Json Next(const std::function<bool(const Json&)>& match, std::chrono::milliseconds deadline = 20s) {
    return Until(match, deadline).back();
  }

  // Closes stdin and reads what is left; the exit status.
  int CloseAndWait(std::chrono::milliseconds deadline = 20s) {
    proc_->CloseStdin();
    auto rest = proc_->ReadAll(deadline);
    if (rest) {
      std::size_t start = 0;
      while (start < rest->size()) {
        auto end = rest->find('\n', start);
        if (end == std::string::npos) end = rest->size();
        if (end > start) all_.push_back(Json::parse(rest->substr(start, end - start)));
        start = end + 1;
      }
    }
    auto status = proc_->Wait(deadline);
    return status ? *status : -1;
  }
  std::string Stderr() { return proc_->ReadAllErr().value_or("<read failed>"); }

  // Every event read so far, in order.
  const std::vector<Json>& All() const { return all_; }
  testsupport::Subprocess& Process() { return *proc_; }

 private:
  std::unique_ptr<testsupport::Subprocess> proc_;
  std::vector<Json> all_;
};

// Index of the first event matching, or -1.
// A bridge in IPC mode connected with a session the simulator provisioned, its conversations
// listed; at the end it must exit 0 and the simulator must have found nothing wrong.
class ConnectedRcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provisioned_ = sim_.Post("/sessions", {{"kind", "qr"}});
    rcs_ = std::make_unique<Rcs>(sim_, std::vector<std::string>{"-session-ipc"});
    rcs_->Send({{"cmd", "load_session"}, {"session", provisioned_["document"]}});
    rcs_->Until(Event("conversations"));
  }
  void TearDown() override {
    EXPECT_EQ(rcs_->CloseAndWait(), 0);
    const auto findings = sim_.Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }

  quolink::testing::SimProcess sim_;
  Json provisioned_;
  std::unique_ptr<Rcs> rcs_;
};

inline int IndexOf(const std::vector<Json>& events, const std::function<bool(const Json&)>& match) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (match(events[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace bridgetest
