// Starting the bridge for a command and waiting on its answers.
#include "cli/connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

namespace cli {

bool IsEvent(const nlohmann::json& ev, std::string_view name) {
  auto it = ev.find("event");
  return it != ev.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<Connection> Connection::Start(const Options& options, base::Clock& clock, int interruptFd,
                                           std::chrono::seconds timeout) {
  BridgeOptions bo;
  bo.program = options.bridge;
  bo.args = {"-session", options.session};
  bo.logPath = options.log;
  auto bridge = BridgeProcess::Start(bo, clock);
  if (!bridge) return base::Fail(bridge.error());
  return Connection(std::move(*bridge), clock, interruptFd, timeout);
}

base::Result<Connection> Connection::Open(const Options& options, base::Clock& clock, int interruptFd,
                                          std::chrono::seconds timeout) {
  std::error_code ec;
  if (!std::filesystem::exists(options.session, ec)) {
    return base::Fail(base::Error::WrapWithMessage(
        fmt::format("not paired: no session at {} (run `brindlex pair` first)", options.session), ErrNotPaired));
  }
  auto conn = Start(options, clock, interruptFd, timeout);
  if (!conn) return conn;
  bool unpaired = false;
  auto connected = conn->Await("the connection", [&](const nlohmann::json& ev) {
    if (!IsEvent(ev, "state")) return Verdict::Skip();
    std::string state = Str(ev, "state");
    if (state == "connected") return Verdict::Done();
    if (state == "unpaired") {
      unpaired = true;
      return Verdict::Fail("not paired: " + Str(ev, "message"));
    }
    return Verdict::Skip();  // "connecting"; an error state fails the wait by itself
  });
  if (!connected) {
    conn->Close();
    if (unpaired) return base::Fail(base::Error::WrapWithMessage(connected.error().message(), ErrNotPaired));
    return base::Fail(connected.error());
  }
  // The connection lists the conversations before it runs the next command; that listing is not an
  // answer to ours.
  auto listed = conn->Await("the conversations after connecting", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "conversations")) return Verdict::Done();
    if (IsEvent(ev, "error") && Str(ev, "cmd") == "list_conversations") return Verdict::Done();
    // The phone's news may overtake the listing.
    conn->early_.push_back(ev);
    return Verdict::Skip();
  });
  if (!listed) {
    conn->Close();
    return base::Fail(listed.error());
  }
  conn->firstListing_ = std::move(*listed);
  return conn;
}

base::Result<nlohmann::json> Connection::Await(const std::string& what, const Judge& judge) {
  auto got = AwaitOnce(what, judge);
  if (!got) failed_ = true;
  return got;
}

base::Result<nlohmann::json> Connection::AwaitOnce(const std::string& what, const Judge& judge) {
  for (;;) {
    Wake w = bridge_.Next(deadline_, {interruptFd_});
    switch (w.kind) {
      case Wake::Kind::Ready: return base::Fail(ErrInterrupted);
      case Wake::Kind::Ended:
        return base::Fail(
            base::Error::WrapWithMessage(fmt::format("brindlex-rcs ended while waiting for {}", what), ErrBridgeEnded));
      case Wake::Kind::TimedOut:
        return base::Fail(base::Error::New(
            fmt::format("no answer within {} s while waiting for {} (is the phone online?)", timeout_.count(), what)));
      case Wake::Kind::Event: break;
    }
    Verdict v = judge(w.event);
    if (v.kind == Verdict::Kind::Done) return w.event;
    if (v.kind == Verdict::Kind::Fail) return base::Fail(base::Error::New(v.failure));
    if (IsEvent(w.event, "state")) {
      std::string state = Str(w.event, "state");
      if (state == "error" || state == "unpaired") {
        return base::Fail(base::Error::New(fmt::format("{}: {}", state, Str(w.event, "message"))));
      }
    }
  }
}

base::Result<Wake> Connection::NextLive(const std::vector<int>& watch) {
  if (!early_.empty()) {
    Wake w{Wake::Kind::Event, std::move(early_.front()), -1};
    early_.pop_front();
    return w;
  }
  std::vector<int> all{interruptFd_};
  all.insert(all.end(), watch.begin(), watch.end());
  for (;;) {
    Wake w = bridge_.Next(clock_->Monotonic() + std::chrono::hours(1), all);
    if (w.kind == Wake::Kind::TimedOut) continue;
    if (w.kind == Wake::Kind::Ended)
      return base::Fail(base::Error::WrapWithMessage("brindlex-rcs ended", ErrBridgeEnded));
    if (w.kind == Wake::Kind::Ready && w.fd == interruptFd_) {
      failed_ = true;
      return base::Fail(ErrInterrupted);
    }
    return w;
  }
}

base::Status Connection::Barrier(const std::string& cmd) {
  const std::string marker = fmt::format("local-brindlex-barrier-{}", ++barriers_);
  if (auto st = Send({{"cmd", "fetch_messages"}, {"threadId", marker}}); !st) return st;
  auto got = Await("the bridge", [&](const nlohmann::json& ev) {
    if (IsEvent(ev, "error") && Str(ev, "cmd") == cmd) return Verdict::Fail(Str(ev, "message"));
    if (IsEvent(ev, "error") && Str(ev, "threadId") == marker) return Verdict::Done();
    return Verdict::Skip();
  });
  if (!got) return base::Fail(got.error());
  return base::Ok();
}

void Connection::Close() {
  // After a failed wait the bridge is most likely stuck on the same phone: a short grace, then it is
  // killed (it writes its session file atomically). Otherwise what was queued, sends included, may
  // take as long as one command's deadline to finish.
  const auto grace = failed_ ? std::chrono::seconds(2) : std::chrono::seconds(70);
  bridge_.Close(clock_->Monotonic() + grace);
}

}  // namespace cli
