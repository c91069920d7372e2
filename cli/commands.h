// The commands of `brindlex`: each runs the bridge for one job and returns the exit status (0 done,
// 1 failed with one line on standard error).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/connection.h"

namespace cli {

// What every command gets: the global options, the clock, the interrupt descriptor, the terminal's
// input (chat, `send -`).
struct Env {
  Options options;
  base::Clock* clock = nullptr;
  int interruptFd = -1;
  int inputFd = 0;
  std::string googleLogin;  // brindlex-google-login, for `pair --google` without --cookies
};

struct PairArgs {
  bool google = false;
  std::string cookies;  // a file, "-" for standard input, "" to run the sign-in window
  std::string qrPng;
};
struct SendArgs {
  std::string thread;
  std::vector<std::string> to;
  std::vector<std::string> attachments;
  std::optional<std::string> text;  // "-" reads standard input
};
struct DownloadArgs {
  std::string thread, message, output;
  int index = 0;
};

int RunPair(const Env& env, const PairArgs& args);
int RunStatus(const Env& env);
int RunConversations(const Env& env, int limit);
int RunMessages(const Env& env, const std::string& thread, int limit);
int RunSend(const Env& env, const SendArgs& args);
int RunReact(const Env& env, const std::string& message, const std::string& emoji, bool remove);
int RunRead(const Env& env, const std::string& thread, const std::string& message);
int RunDownload(const Env& env, const DownloadArgs& args);
int RunWatch(const Env& env);
int RunChat(const Env& env, const std::string& thread, int limit);
int RunUnpair(const Env& env);
// Draws TEXT as the terminal QR code that `pair` shows (the demo uses it for the simulated phone's code).
int RunQr(const Env& env, const std::string& text);

// The messages of a thread, oldest first, at most `limit`.
[[nodiscard]] base::Result<nlohmann::json> FetchMessages(Connection& conn, const std::string& thread, int limit);

// Shared by the commands: the failure line and its status, standard output lines.
int Failed(const std::string& text);
void PrintLine(const std::string& line);
void PrintJson(const nlohmann::json& doc);

}  // namespace cli
