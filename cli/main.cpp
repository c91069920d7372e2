// brindlex: the command line of the bridge, for people and scripts. It starts brindlex-rcs as a child
// process and speaks the line protocol with it, as a desktop app does.
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/clock.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/session_path.h"

namespace {

// The folder of this program, from argv[0] as the shell found it.
std::filesystem::path OwnFolder(const char* argv0) {
  std::error_code ec;
  std::string name = argv0 != nullptr ? argv0 : "";
  if (name.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        name = candidate.string();
        break;
      }
    }
  }
  auto self = std::filesystem::canonical(name, ec);
  return ec ? std::filesystem::path(".") : self.parent_path();
}

std::string Program(const char* env, const std::filesystem::path& folder, const char* name) {
  const char* named = std::getenv(env);
  if (named != nullptr && *named != '\0') return named;
  return (folder / name).string();
}

int UsageError(const CLI::App& app, const std::string& what) {
  fmt::print(stderr, "brindlex: {}\n{}", what, app.help());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brindlex: text from the terminal through your phone's messages app, via brindlex-rcs"};
  app.require_subcommand(1);
  // Global options are taken before or after the command's name.
  app.fallthrough();

  std::string session;
  std::string log;
  bool json = false, noColor = false;
  int timeoutSeconds = 0;
  app.add_option("--session", session, "the session file (default: the platform's data folder)");
  app.add_flag("--json", json, "print JSON (one document per command; one line per event for watch and chat)");
  app.add_flag("--no-color", noColor, "no colours");
  app.add_option("--timeout", timeoutSeconds, "seconds to wait for the bridge and the phone")
      ->check(CLI::PositiveNumber);
  app.add_option("--log", log, "append the bridge's log lines to this file");

  cli::PairArgs pair;
  auto* pairCmd = app.add_subcommand("pair", "pair with your phone (QR code, or --google)");
  pairCmd->add_flag("--google", pair.google, "pair through your Google account (emoji check)");
  pairCmd->add_option("--cookies", pair.cookies,
                      "with --google: the account cookies as JSON from FILE (- reads standard input)");
  pairCmd->add_option("--qr-png", pair.qrPng, "also write the QR code to this PNG file");

  app.add_subcommand("status", "whether the session connects");

  int limit = 0;
  auto* convCmd = app.add_subcommand("conversations", "list the conversations");
  convCmd->add_option("--limit", limit, "at most N")->check(CLI::PositiveNumber);

  std::string thread;
  auto* msgCmd = app.add_subcommand("messages", "a conversation's messages, oldest first");
  msgCmd->add_option("THREAD", thread, "the conversation id")->required();
  msgCmd->add_option("--limit", limit, "at most N")->check(CLI::PositiveNumber);

  cli::SendArgs send;
  std::string text;
  auto* sendCmd = app.add_subcommand("send", "send a text and/or files");
  auto* threadOpt = sendCmd->add_option("--thread", send.thread, "into this conversation");
  // One value per flag, so the text after `--to NUMBER` is not taken for a second number.
  auto* toOpt = sendCmd->add_option("--to", send.to, "to this number (repeat it for a group)")->allow_extra_args(false);
  threadOpt->excludes(toOpt);
  sendCmd->add_option("--attach", send.attachments, "a file to send (repeatable)")->allow_extra_args(false);
  auto* textOpt = sendCmd->add_option("TEXT", text, "the text, or - to read it from standard input");

  std::string message, emoji;
  bool remove = false;
  auto* reactCmd = app.add_subcommand("react", "react to a message with an emoji");
  reactCmd->add_option("MESSAGE", message, "the message id")->required();
  reactCmd->add_option("EMOJI", emoji, "the emoji")->required();
  reactCmd->add_flag("--remove", remove, "take the reaction back");

  auto* readCmd = app.add_subcommand("read", "mark a conversation read up to a message");
  readCmd->add_option("THREAD", thread, "the conversation id")->required();
  readCmd->add_option("MESSAGE", message, "the message id")->required();

  cli::DownloadArgs download;
  auto* dlCmd = app.add_subcommand("download", "save a message's attachment");
  dlCmd->add_option("--thread", download.thread, "the conversation id")->required();
  dlCmd->add_option("--message", download.message, "the message id")->required();
  dlCmd->add_option("--index", download.index, "which attachment (from 0)")->check(CLI::NonNegativeNumber);
  dlCmd->add_option("-o,--output", download.output, "the file to write")->required();

  app.add_subcommand("watch", "print messages, reactions, typing and state changes as they come");

  auto* chatCmd = app.add_subcommand("chat", "a conversation: recent messages, then live ones; typed lines are sent");
  chatCmd->add_option("THREAD", thread, "the conversation id")->required();
  chatCmd->add_option("--limit", limit, "recent messages shown first (default 20)")->check(CLI::PositiveNumber);

  app.add_subcommand("unpair", "unpair from the phone and forget the session");

  auto* qrCmd = app.add_subcommand("qr", "draw TEXT (or standard input) as the terminal QR code that pair shows");
  auto* qrText = qrCmd->add_option("TEXT", text, "the text (default: read from standard input)");

  // CLI11 reports a mistyped command as a missing one; name it instead.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--session" || arg == "--timeout" || arg == "--log") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    bool known = false;
    for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) known |= sub->get_name() == arg;
    if (!known) return UsageError(app, fmt::format("unknown command {}", arg));
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const CLI::App* failed = &app;
    for (auto* sub : app.get_subcommands()) failed = sub;
    return UsageError(*failed, e.what());
  }

  if (sendCmd->parsed()) {
    if (send.thread.empty() == send.to.empty()) return UsageError(*sendCmd, "send needs --thread ID or --to NUMBER");
    if (textOpt->count() > 0) send.text = text;
    if (!send.text && send.attachments.empty()) return UsageError(*sendCmd, "send needs a TEXT, - or --attach FILE");
  }

  cli::Env env;
  env.clock = &base::SystemClock();
  env.inputFd = STDIN_FILENO;
  const auto folder = OwnFolder(argv[0]);
  env.options.bridge = Program("BRINDLEX_RCS", folder, "brindlex-rcs");
  env.googleLogin = Program("BRINDLEX_GOOGLE_LOGIN", folder, "brindlex-google-login");
  env.options.json = json;
  env.options.log = log;
  env.options.terminal = ::isatty(STDOUT_FILENO) == 1;
  const char* term = std::getenv("TERM");
  env.options.color = env.options.terminal && !noColor && std::getenv("NO_COLOR") == nullptr &&
                      !(term != nullptr && std::string_view(term) == "dumb");
  if (timeoutSeconds > 0) env.options.timeout = std::chrono::seconds(timeoutSeconds);

  if (qrCmd->parsed()) {
    // A pairing code is a secret: standard input keeps it out of the process list.
    if (qrText->count() == 0) {
      std::string line;
      std::getline(std::cin, line);
      text = line;
    }
    return cli::RunQr(env, text);
  }

  if (session.empty()) {
    auto path = cli::DefaultSessionPath(std::getenv("HOME"), std::getenv("XDG_DATA_HOME"));
    if (!path) return cli::Failed(path.error().message());
    if (auto st = cli::EnsurePrivateFolder(*path); !st) return cli::Failed(st.error().message());
    session = *path;
  }
  env.options.session = session;
  env.interruptFd = cli::InterruptFd();

  if (pairCmd->parsed()) {
    if (!pair.google && !pair.cookies.empty()) return UsageError(*pairCmd, "--cookies goes with --google");
    return cli::RunPair(env, pair);
  }
  if (app.got_subcommand("status")) return cli::RunStatus(env);
  if (convCmd->parsed()) return cli::RunConversations(env, limit);
  if (msgCmd->parsed()) return cli::RunMessages(env, thread, limit);
  if (sendCmd->parsed()) return cli::RunSend(env, send);
  if (reactCmd->parsed()) return cli::RunReact(env, message, emoji, remove);
  if (readCmd->parsed()) return cli::RunRead(env, thread, message);
  if (dlCmd->parsed()) return cli::RunDownload(env, download);
  if (app.got_subcommand("watch")) return cli::RunWatch(env);
  if (chatCmd->parsed()) return cli::RunChat(env, thread, limit > 0 ? limit : 20);
  if (app.got_subcommand("unpair")) return cli::RunUnpair(env);
  return UsageError(app, "unknown command");
}
