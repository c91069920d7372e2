// `brindlex pair`: the QR code (or the Google account's emoji) shown until the phone confirms.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/commands.h"
#include "cli/qr_code.h"
#include "cli/read_all.h"
#include "cli/session_path.h"

extern char** environ;

namespace cli {

namespace {

constexpr std::chrono::seconds kPairingTimeout{300};

// The code goes to the terminal: standard output for people, standard error under --json, whose
// output is the one document at the end.
void ShowQr(const Env& env, const std::string& text, const std::string& instruction) {
  auto qr = EncodeQr(text);
  if (!qr) return;
  std::FILE* to = env.options.json ? stderr : stdout;
  for (const auto& line : DrawHalfBlocks(*qr, env.options.color)) fmt::print(to, "{}\n", line);
  fmt::print(to, "{}\n", instruction);
  std::fflush(to);
}

// The sign-in window prints the account's cookies as one line and exits 0, or exits 2 when closed.
base::Result<std::string> RunGoogleLogin(const std::string& program) {
  int out[2];
  if (::pipe(out) != 0) return base::Fail(base::Error::New("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return base::Fail(base::Error::New(fmt::format("cannot start {}: {}", program, std::strerror(rc))));
  }
  auto text = ReadAll(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    return base::Fail(base::Error::New("the sign-in window was closed before signing in"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text) {
    return base::Fail(base::Error::New("the sign-in window failed"));
  }
  return *text;
}

// The cookies as the bridge takes them: a JSON object of names to string values. The values are
// secrets, so no error text quotes them.
base::Result<nlohmann::json> ReadCookies(const Env& env, const std::string& source) {
  std::string text;
  if (source.empty()) {
    auto got = RunGoogleLogin(env.googleLogin);
    if (!got) return base::Fail(got.error());
    text = std::move(*got);
  } else if (source == "-") {
    auto got = ReadAll(env.inputFd);
    if (!got) return base::Fail(got.error());
    text = std::move(*got);
  } else {
    std::ifstream in(source, std::ios::binary);
    if (!in) return base::Fail(base::Error::New(fmt::format("cannot read {}: {}", source, std::strerror(errno))));
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto cookies = nlohmann::json::parse(text, nullptr, false);
  if (!cookies.is_object() || cookies.empty()) {
    return base::Fail(base::Error::New("the cookies are not a JSON object of names and values"));
  }
  for (const auto& [name, value] : cookies.items()) {
    if (!value.is_string()) {
      return base::Fail(base::Error::New(fmt::format("the cookie {} has no string value", name)));
    }
  }
  return cookies;
}

void ShowEmoji(const Env& env, const std::string& emoji, const std::string& instruction) {
  std::FILE* to = env.options.json ? stderr : stdout;
  if (env.options.terminal) {
    // Double-height, double-width lines: the top half, then the bottom half.
    fmt::print(to, "\n\x1b#3  {}\n\x1b#4  {}\n\n", emoji, emoji);
  } else {
    fmt::print(to, "{}\n", emoji);
  }
  fmt::print(to, "{}\n", instruction);
  std::fflush(to);
}

// Runs the pairing on a started bridge: the final "connected" state once the phone confirmed.
base::Result<nlohmann::json> AwaitPairing(const Env& env, const PairArgs& args, Connection& conn,
                                          const nlohmann::json& cookies) {
  auto started = conn.Await("the bridge to start", [](const nlohmann::json& ev) {
    return IsEvent(ev, "state") && Str(ev, "state") == "unpaired" ? Verdict::Done() : Verdict::Skip();
  });
  if (!started) return base::Fail(started.error());
  auto sent = args.google ? conn.Send({{"cmd", "start_gaia_pairing"}, {"cookies", cookies}})
                          : conn.Send({{"cmd", "start_qr_pairing"}});
  if (!sent) return base::Fail(sent.error());
  std::string instruction;
  bool paired = false;
  return conn.Await("the phone", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "state")) {
      const std::string state = Str(ev, "state");
      if (state == "pairing") instruction = Str(ev, "message");
      if (state == "connected" && paired) return Verdict::Done();
      if (state == "error" || state == "unpaired") return Verdict::Fail(Str(ev, "message"));
    } else if (IsEvent(ev, "qr")) {
      // The file first: once the instruction shows, the code is everywhere it was asked for.
      if (!args.qrPng.empty()) {
        auto qr = EncodeQr(Str(ev, "url"));
        if (!qr) return Verdict::Fail(qr.error().message());
        if (auto st = WriteQrPng(*qr, args.qrPng); !st) return Verdict::Fail(st.error().message());
      }
      ShowQr(env, Str(ev, "url"), "Scan this code with your phone: " + instruction);
      conn.RestartDeadline();
    } else if (IsEvent(ev, "gaia_emoji")) {
      ShowEmoji(env, Str(ev, "emoji"), "Tap this emoji on your phone to finish pairing");
      conn.RestartDeadline();
    } else if (IsEvent(ev, "paired")) {
      paired = true;
    }
    return Verdict::Skip();
  });
}

}  // namespace

int RunQr(const Env& env, const std::string& text) {
  auto qr = EncodeQr(text);
  if (!qr) return Failed(qr.error().message());
  for (const auto& line : DrawHalfBlocks(*qr, env.options.color)) PrintLine(line);
  return 0;
}

int RunPair(const Env& env, const PairArgs& args) {
  const Options& o = env.options;
  std::error_code ec;
  if (std::filesystem::exists(o.session, ec)) {
    return Failed(fmt::format("already paired (the session is {}); run `brindlex unpair` first", o.session));
  }
  nlohmann::json cookies;
  if (args.google) {
    auto got = ReadCookies(env, args.cookies);
    if (!got) return Failed(got.error().message());
    cookies = std::move(*got);
  }
  if (auto st = EnsurePrivateFolder(o.session); !st) return Failed(st.error().message());

  auto conn = Connection::Start(o, *env.clock, env.interruptFd, o.timeout.value_or(kPairingTimeout));
  if (!conn) return Failed(conn.error().message());
  auto done = AwaitPairing(env, args, *conn, cookies);
  if (!done) {
    conn->Close();
    // A pairing cut short leaves nothing behind, even a session the bridge saved in the last instant.
    std::filesystem::remove(o.session, ec);
    if (done.error().Is(ErrInterrupted)) return Failed("pairing cancelled; nothing was stored");
    return Failed("pairing failed: " + done.error().message());
  }
  conn->Close();
  if (o.json) {
    PrintJson(
        {{"paired", true}, {"state", "connected"}, {"message", Str(*done, "message")}, {"sessionFile", o.session}});
  } else {
    PrintLine("paired");
    PrintLine(fmt::format("[connected] {}", Str(*done, "message")));
  }
  return 0;
}

}  // namespace cli
