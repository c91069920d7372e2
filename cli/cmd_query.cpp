// `brindlex status`, `conversations`, `messages`, `react`, `read` and `unpair`.
#include <fmt/format.h>
#include <ctime>
#include <filesystem>

#include "cli/commands.h"
#include "cli/render.h"

namespace cli {

namespace {

constexpr std::chrono::seconds kCommandTimeout{30};

Style StyleOf(const Options& o) { return Style{o.color, o.terminal}; }

std::chrono::seconds TimeoutOf(const Options& o) { return o.timeout.value_or(kCommandTimeout); }

base::Result<Connection> OpenFor(const Env& env) {
  return Connection::Open(env.options, *env.clock, env.interruptFd, TimeoutOf(env.options));
}

int FailedConnection(const base::Error& error) {
  if (error.Is(ErrInterrupted)) return Failed("interrupted");
  return Failed(error.message());
}

}  // namespace

int RunStatus(const Env& env) {
  const Options& o = env.options;
  auto conn = OpenFor(env);
  if (!conn) {
    if (conn.error().Is(ErrInterrupted)) return Failed("interrupted");
    const bool unpaired = conn.error().Is(ErrNotPaired);
    if (o.json) PrintJson({{"state", unpaired ? "unpaired" : "error"}, {"message", conn.error().message()}});
    return Failed(conn.error().message());
  }
  const auto& listing = conn->FirstListing();
  const std::size_t threads = listing.value("threads", nlohmann::json::array()).size();
  conn->Close();
  if (o.json) {
    PrintJson({{"state", "connected"},
               {"message", "Google Messages RCS Connected"},
               {"conversations", threads},
               {"sessionFile", o.session}});
  } else {
    PrintLine(fmt::format("connected ({} conversations); session {}", threads, o.session));
  }
  return 0;
}

int RunConversations(const Env& env, int limit) {
  auto conn = OpenFor(env);
  if (!conn) return FailedConnection(conn.error());
  if (auto st = conn->Send({{"cmd", "list_conversations"}, {"count", limit}}); !st) return Failed(st.error().message());
  auto got = conn->Await("the conversations", [](const nlohmann::json& ev) {
    if (IsEvent(ev, "conversations")) return Verdict::Done();
    if (IsEvent(ev, "error") && Str(ev, "cmd") == "list_conversations") return Verdict::Fail(Str(ev, "message"));
    return Verdict::Skip();
  });
  conn->Close();
  if (!got) return FailedConnection(got.error());
  auto threads = got->value("threads", nlohmann::json::array());
  if (env.options.json) {
    PrintJson({{"conversations", threads}});
  } else {
    const std::time_t now = std::chrono::system_clock::to_time_t(env.clock->Now());
    for (const auto& t : threads) PrintLine(ThreadLine(t, StyleOf(env.options), now));
  }
  return 0;
}

base::Result<nlohmann::json> FetchMessages(Connection& conn, const std::string& thread, int limit) {
  if (auto st = conn.Send({{"cmd", "fetch_messages"}, {"threadId", thread}, {"count", limit}}); !st) {
    return base::Fail(st.error());
  }
  auto got = conn.Await("the messages", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "thread_messages") && Str(ev, "threadId") == thread) return Verdict::Done();
    if (IsEvent(ev, "error") && Str(ev, "cmd") == "fetch_messages") return Verdict::Fail(Str(ev, "message"));
    return Verdict::Skip();
  });
  if (!got) return base::Fail(got.error());
  return got->value("messages", nlohmann::json::array());
}

int RunMessages(const Env& env, const std::string& thread, int limit) {
  auto conn = OpenFor(env);
  if (!conn) return FailedConnection(conn.error());
  auto messages = FetchMessages(*conn, thread, limit);
  conn->Close();
  if (!messages) return FailedConnection(messages.error());
  if (env.options.json) {
    PrintJson(WithoutMediaKeys({{"threadId", thread}, {"messages", *messages}}));
  } else {
    const std::time_t now = std::chrono::system_clock::to_time_t(env.clock->Now());
    for (const auto& m : *messages) PrintLine(MessageLine(m, StyleOf(env.options), now));
  }
  return 0;
}

int RunReact(const Env& env, const std::string& message, const std::string& emoji, bool remove) {
  auto conn = OpenFor(env);
  if (!conn) return FailedConnection(conn.error());
  auto st = conn->Send({{"cmd", "react"}, {"messageId", message}, {"emoji", emoji}, {"remove", remove}});
  if (st) st = conn->Barrier("react");
  conn->Close();
  if (!st) return FailedConnection(st.error());
  if (env.options.json) {
    PrintJson({{"reacted", !remove}, {"removed", remove}, {"messageId", message}, {"emoji", emoji}});
  } else {
    PrintLine(fmt::format("{} {} on {}", remove ? "removed" : "reacted", emoji, message));
  }
  return 0;
}

int RunRead(const Env& env, const std::string& thread, const std::string& message) {
  auto conn = OpenFor(env);
  if (!conn) return FailedConnection(conn.error());
  auto st = conn->Send({{"cmd", "mark_read"}, {"threadId", thread}, {"messageId", message}});
  // A refused read mark is only logged by the bridge; the barrier tells that it was handed over.
  if (st) st = conn->Barrier("mark_read");
  conn->Close();
  if (!st) return FailedConnection(st.error());
  if (env.options.json) {
    PrintJson({{"read", true}, {"threadId", thread}, {"messageId", message}});
  } else {
    PrintLine(fmt::format("marked read up to {} in {}", message, thread));
  }
  return 0;
}

int RunUnpair(const Env& env) {
  const Options& o = env.options;
  std::error_code ec;
  if (!std::filesystem::exists(o.session, ec)) {
    return Failed(fmt::format("not paired: no session at {}", o.session));
  }
  auto conn = Connection::Start(o, *env.clock, env.interruptFd, TimeoutOf(o));
  if (!conn) return Failed(conn.error().message());
  // Unpairing tells the phone when it can be reached; the session is forgotten locally either way.
  auto settled = conn->Await("the connection", [](const nlohmann::json& ev) {
    if (!IsEvent(ev, "state")) return Verdict::Skip();
    const std::string state = Str(ev, "state");
    return state == "connecting" || state == "pairing" ? Verdict::Skip() : Verdict::Done();
  });
  if (!settled && settled.error().Is(ErrInterrupted)) {
    conn->Close();
    return Failed("interrupted");
  }
  conn->RestartDeadline();
  auto st = conn->Send({{"cmd", "unpair"}});
  base::Result<nlohmann::json> done = st ? base::Result<nlohmann::json>{} : base::Fail(st.error());
  if (st) {
    done = conn->Await("the unpairing", [](const nlohmann::json& ev) {
      return IsEvent(ev, "state") && Str(ev, "state") == "unpaired" ? Verdict::Done() : Verdict::Skip();
    });
  }
  conn->Close();
  if (!done) return FailedConnection(done.error());
  if (o.json) {
    PrintJson({{"state", "unpaired"}, {"message", Str(*done, "message")}});
  } else {
    PrintLine(fmt::format("[unpaired] {}", Str(*done, "message")));
  }
  return 0;
}

}  // namespace cli
