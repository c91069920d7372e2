// `brindlex watch` and `brindlex chat`: events as they come, until interrupted.
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include "cli/commands.h"
#include "cli/render.h"

namespace cli {

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};

bool Shown(const nlohmann::json& ev) {
  if (IsEvent(ev, "message")) return !ev.value("isOld", false);
  return IsEvent(ev, "message_deleted") || IsEvent(ev, "typing") || IsEvent(ev, "state") ||
         IsEvent(ev, "conversation_updated");
}

std::time_t NowSeconds(const Env& env) { return std::chrono::system_clock::to_time_t(env.clock->Now()); }

void Show(const Env& env, const nlohmann::json& ev) {
  if (env.options.json) {
    PrintJson(WithoutMediaKeys(ev));
    return;
  }
  std::string line = LiveLine(ev, Style{env.options.color, env.options.terminal}, NowSeconds(env));
  if (!line.empty()) PrintLine(line);
}

// The pairing ended under us: nothing more will come.
bool Unpaired(const nlohmann::json& ev) { return IsEvent(ev, "state") && Str(ev, "state") == "unpaired"; }

}  // namespace

int RunWatch(const Env& env) {
  auto conn = Connection::Open(env.options, *env.clock, env.interruptFd, env.options.timeout.value_or(kConnectTimeout));
  if (!conn) return Failed(conn.error().Is(ErrInterrupted) ? "interrupted" : conn.error().message());
  if (env.options.terminal && !env.options.json) {
    fmt::print(stderr, "watching; Ctrl-C stops\n");
    std::fflush(stderr);
  }
  for (;;) {
    auto w = conn->NextLive({});
    if (!w) {
      conn->Close();
      return w.error().Is(ErrInterrupted) ? 0 : Failed(w.error().message());
    }
    if (w->kind != Wake::Kind::Event || !Shown(w->event)) continue;
    Show(env, w->event);
    if (Unpaired(w->event)) {
      conn->Close();
      return Failed("unpaired: " + Str(w->event, "message"));
    }
  }
}

namespace {

// Lines typed into chat, split as they arrive.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}
  // Reads what is there; false at the end of input.
  bool Fill() {
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> Take() {
    auto nl = pending_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace

int RunChat(const Env& env, const std::string& thread, int limit) {
  auto conn = Connection::Open(env.options, *env.clock, env.interruptFd, env.options.timeout.value_or(kConnectTimeout));
  if (!conn) return Failed(conn.error().Is(ErrInterrupted) ? "interrupted" : conn.error().message());
  auto history = FetchMessages(*conn, thread, limit);
  if (!history) {
    conn->Close();
    return Failed(history.error().Is(ErrInterrupted) ? "interrupted" : history.error().message());
  }
  const Style style{env.options.color, env.options.terminal};
  for (const auto& m : *history) {
    if (env.options.json) {
      PrintJson(WithoutMediaKeys({{"event", "message"}, {"threadId", thread}, {"message", m}, {"isOld", true}}));
    } else {
      PrintLine(MessageLine(m, style, NowSeconds(env)));
    }
  }
  if (!env.options.json) {
    fmt::print(stderr, "type a message and press Enter to send; /attach FILE sends a file, /quit ends\n");
    std::fflush(stderr);
  }

  LineInput input(env.inputFd);
  std::map<std::string, std::string> printed;
  int sends = 0;
  auto send = [&](nlohmann::json cmd) {
    cmd["threadId"] = thread;
    cmd["clientMsgId"] = fmt::format("brindlex-chat-{}-{}", ::getpid(), ++sends);
    return conn->Send(cmd);
  };
  for (;;) {
    auto w = conn->NextLive({env.inputFd});
    if (!w) {
      conn->Close();
      return w.error().Is(ErrInterrupted) ? 0 : Failed(w.error().message());
    }
    if (w->kind == Wake::Kind::Ready) {
      const bool more = input.Fill();
      while (auto line = input.Take()) {
        base::Status st;
        if (*line == "/quit") {
          conn->Close();
          return 0;
        } else if (line->rfind("/attach ", 0) == 0) {
          std::string path = line->substr(8);
          std::error_code ec;
          if (!std::filesystem::is_regular_file(path, ec)) {
            fmt::print(stderr, "cannot read {}\n", path);
            continue;
          }
          st = send({{"cmd", "send_attachment"}, {"path", std::filesystem::absolute(path, ec).string()}});
        } else if (!line->empty() && line->front() == '/') {
          fmt::print(stderr, "unknown command {} (/attach FILE, /quit)\n", *line);
          continue;
        } else if (!line->empty()) {
          st = send({{"cmd", "send_text"}, {"body", *line}});
        }
        if (!st) {
          conn->Close();
          return Failed(st.error().message());
        }
      }
      if (!more) {  // end of input: what was typed is sent before the bridge ends
        conn->Close();
        return 0;
      }
      continue;
    }
    const auto& ev = w->event;
    if (IsEvent(ev, "send_failed")) {
      if (env.options.json) {
        PrintJson(ev);
      } else {
        fmt::print(stderr, "not sent: {}\n", Str(ev, "message"));
      }
    } else if (Unpaired(ev)) {
      Show(env, ev);
      conn->Close();
      return Failed("unpaired: " + Str(ev, "message"));
    } else if (IsEvent(ev, "state") || (Shown(ev) && Str(ev, "threadId") == thread)) {
      if (env.options.json || !IsEvent(ev, "message")) {
        Show(env, ev);
        continue;
      }
      // The phone reports a message again as its status or reactions change; an unchanged one is not
      // printed twice.
      const auto m = ev.value("message", nlohmann::json::object());
      std::string line = MessageLine(m, style, NowSeconds(env));
      std::string& last = printed[Str(m, "id")];
      if (line != last) PrintLine(line);
      last = std::move(line);
    }
  }
}

}  // namespace cli
