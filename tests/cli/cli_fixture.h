// brindlex under test: run as a real program against brindlex-rcs and brindlex-phone-sim, over pipes
// or in a tmux terminal, with the session in a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"
#include "scratch_dir.h"
#include "sim_process.h"
#include "subprocess.h"

namespace clitest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testsupport::ModeOf;
using testsupport::ScratchDir;
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);

// Polls `done` until it holds or the deadline passes; the condition is outside state (a terminal's
// screen, the simulator's store) that tells no one when it changes.

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> OutLines() const;
};

// The environment that points brindlex at this build's bridge and the bridge at the simulator.
std::map<std::string, std::string> CliEnv(const quolink::testing::SimProcess& sim, const std::string& home);

// Runs brindlex to the end with `input` on its standard input.
CliRun RunCli(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
              const std::string& input = {}, std::chrono::milliseconds deadline = 60s);

// Starts brindlex with pipes, for tests that read its output as it comes.
testsupport::Subprocess StartCli(const std::map<std::string, std::string>& env, const std::vector<std::string>& args);

// Decodes a QR code image with zbarimg: the text, or nothing when it found none.
std::optional<std::string> DecodeQrImage(const std::string& path);
// Turns lines of half-block characters (the light modules drawn) back into an image and decodes it.
std::optional<std::string> DecodeHalfBlocks(const std::vector<std::string>& lines, const std::string& scratch);
bool HaveZbar();

// A session the simulator provisioned, written where the bridge reads it (a folder of mode 0700).
struct Provisioned {
  std::string sessionFile;
  std::string browserSourceId;
};
Provisioned ProvisionSession(quolink::testing::SimProcess& sim, const std::string& dir);

// The text of every message of a conversation in the simulated phone's store.
std::vector<std::string> StoredTexts(quolink::testing::SimProcess& sim, const std::string& conversation);

// A tmux server of its own for one test, with one window running a shell command; killed at the end.
class Terminal {
 public:
  Terminal(const std::string& command, const std::map<std::string, std::string>& env);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::string Screen();  // the visible text
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = 20s);
  void Keys(const std::vector<std::string>& keys);
  static bool Available();

 private:
  std::string dir_;
  std::string socket_;
};

}  // namespace clitest
