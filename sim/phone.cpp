// The simulated phone's delivery: per-session state, delayed answers, replays, the startup ack and controls.
#include "phone.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/uuid.h"
#include "stream.h"

namespace sim {

// Delivers the simulated phone's frames to the clients' streams and keeps, per session, what was
// sent and what is still unacknowledged. Send builds and records a frame, then Enqueue pushes it
// at once, parks it while the hold is on, or leaves it to the worker thread until its delay has
// passed. OnStreamOpen supplies the startup ack and the replayed frames for a new stream. One
// mutex, mu_, guards the switches, queues and session entries, and it is released before each push
// to a stream.
Phone::Phone(State& state, Pairing& pairing) : state_(state), pairing_(pairing) {
  worker_ = std::thread([this] { Worker(); });
}

Phone::~Phone() { Shutdown(); }

// May be called more than once: a later call sees stop_ and returns, which lets the destructor
// follow an explicit shutdown. Frames still pending are dropped, because the worker leaves its
// loop without sending them.
void Phone::Shutdown() {
  {
    // Setting stop_ under the lock keeps the worker from checking it and then falling asleep just
    // after the notification.
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Phone::Worker() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      // A copy: wait_until reads its deadline while the lock is let go, and an Enqueue meanwhile may
      // move pending_ elsewhere.
      const auto due = next->due;
      cv_.wait_until(lock, due);
      continue;
    }
    Pending due = std::move(*next);
    pending_.erase(next);
    lock.unlock();
    Streams().Push(std::move(due.frame), due.session);
    lock.lock();
  }
}

void Phone::Enqueue(const std::string& session, std::string frame, bool now) {
  std::int64_t delay = 0;
  {
    std::lock_guard lock(mu_);
    // The hold comes before the delay, and "now" bypasses both. Held frames go out without any
    // delay once released.
    if (!now && hold_) {
      held_.emplace_back(session, std::move(frame));
      return;
    }
    delay = now ? 0 : delayMs_;
    if (delay > 0) {
      pending_.push_back(
          Pending{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), session, std::move(frame)});
    }
  }
  if (delay > 0) {
    // Wakes the worker to look for the earliest frame again, as the new one may be due before the
    // one it is waiting for.
    cv_.notify_all();
  } else {
    // Moved above only when delayed.
    Streams().Push(std::move(frame), session);  // NOLINT(bugprone-use-after-move)
  }
}

base::Status Phone::Send(const Session& session, DataEvent event, bool now) {
  if (event.responseID.empty()) event.responseID = base::UUID::NewRandom().String();
  auto frame = DataEventFrame(session, event);
  if (!frame) return base::Fail(frame.error());
  {
    std::lock_guard lock(mu_);
    auto& ps = sessions_[session.browserSourceID];
    ps.sent.SetLimit(state_.CurrentLimits().replay);
    ps.sent.Add({event.responseID, *frame});
    // Answers as well as updates: the client acknowledges both, and an answer lost with a cut stream
    // is what its request waits for.
    ps.unacked.emplace_back(event.responseID, *frame);
  }
  Enqueue(session.browserSourceID, *frame, now);
  return {};
}

base::Status Phone::SendUpdate(const Session& session, const events::UpdateEvents& update, bool now,
                               std::string responseID) {
  DataEvent event;
  event.responseID = std::move(responseID);
  event.action = rpc::GET_UPDATES;
  {
    std::lock_guard lock(mu_);
    event.requestID = sessions_[session.browserSourceID].activeSessionID;
  }
  event.plaintext = update.SerializeAsString();
  return Send(session, std::move(event), now);
}

std::vector<std::string> Phone::OnStreamOpen(const std::string& browserSourceID) {
  std::lock_guard lock(mu_);
  // Without the ack nothing is replayed either, whatever startupReplay_ says.
  if (!startupAck_) return {};
  std::vector<std::string> frames;
  auto it = sessions_.find(browserSourceID);
  std::vector<std::pair<std::string, std::string>> replay;
  if (startupReplay_ && it != sessions_.end()) replay = it->second.unacked;
  // The ack announces how many replayed frames follow it: three unacknowledged updates give an ack
  // with 3 and then those three frames. With replay off it says 0.
  frames.push_back(StartAckFrame(static_cast<std::int32_t>(replay.size())));
  // Moves out of the local copy; the session's unacked list stays as it was, so the next stream
  // gets the same frames again.
  for (auto& [id, frame] : replay) frames.push_back(std::move(frame));
  return frames;
}

void Phone::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void Phone::SetDelay(std::int64_t ms) {
  std::lock_guard lock(mu_);
  // A negative delay becomes 0, which means pushing directly. Frames already pending keep their
  // due time.
  delayMs_ = std::max<std::int64_t>(0, ms);
}

void Phone::SetHold(bool on) {
  std::vector<std::pair<std::string, std::string>> release;
  {
    std::lock_guard lock(mu_);
    hold_ = on;
    if (on) return;
    // Empties held_ in one step under the lock, so each held frame is released once.
    release.swap(held_);
  }
  // Outside the lock, as the worker pushes. Whatever the phone answers meanwhile may overtake these;
  // the client matches answers by id.
  for (auto& [session, frame] : release) Streams().Push(std::move(frame), session);
}

std::size_t Phone::HeldFrames() {
  std::lock_guard lock(mu_);
  return held_.size();
}

void Phone::SetStartup(bool ack, bool replay) {
  std::lock_guard lock(mu_);
  startupAck_ = ack;
  startupReplay_ = replay;
}

std::vector<Session> Phone::Targets(const std::string& browserSourceID) {
  if (browserSourceID.empty()) return state_.AllSessions();
  auto session = state_.SessionByBrowser(browserSourceID);
  if (!session) return {};
  return {*session};
}

base::Result<std::string> Phone::Replay(const std::string& browserSourceID, const std::string& responseID) {
  auto session = state_.SessionByBrowser(browserSourceID);
  if (!session) return base::Fail(base::Error::New("no such session"));
  std::string id, frame;
  {
    std::lock_guard lock(mu_);
    const auto& sent = sessions_[browserSourceID].sent.Entries();
    // Searches from the newest entry: with a, b and c sent, an empty responseID picks c, and an id
    // sent twice yields its latest frame.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (responseID.empty() || it->first == responseID) {
        id = it->first;
        frame = it->second;
        break;
      }
    }
  }
  if (id.empty()) return base::Fail(base::Error::New("no such event"));
  // Goes straight to Enqueue, past hold and delay, so the replay adds no new entry to sent or
  // unacked.
  Enqueue(browserSourceID, std::move(frame), true);
  return id;
}

base::Status Phone::Logout(const std::string& browserSourceID) {
  auto targets = Targets(browserSourceID);
  if (targets.empty()) return base::Fail(base::Error::New("no such session"));
  for (const auto& session : targets) {
    DataEvent event;
    event.action = rpc::GET_UPDATES;
    {
      std::lock_guard lock(mu_);
      event.requestID = sessions_[session.browserSourceID].activeSessionID;
    }
    event.unencrypted = std::string("\x72\x00", 2);
    if (auto st = Send(session, std::move(event), true); !st) return st;
  }
  return {};
}

nlohmann::json Phone::SessionJSON(const std::string& browserSourceID) {
  std::lock_guard lock(mu_);
  // Uses find rather than operator[], so asking about an unknown session creates no entry; the
  // answer has the same four keys, empty or null.
  auto it = sessions_.find(browserSourceID);
  if (it == sessions_.end()) {
    return {{"active_session_id", nullptr},
            {"unacked", nlohmann::json::array()},
            {"sent", nlohmann::json::array()},
            {"requests", nlohmann::json::array()}};
  }
  const auto& ps = it->second;
  nlohmann::json unacked = nlohmann::json::array(), sent = nlohmann::json::array();
  for (const auto& [id, frame] : ps.unacked) unacked.push_back(id);
  for (const auto& [id, frame] : ps.sent.Entries()) sent.push_back(id);
  // Null until the session is activated, which tells "not yet active" apart from an empty id.
  return {{"active_session_id", ps.activated ? nlohmann::json(ps.activeSessionID) : nlohmann::json(nullptr)},
          {"unacked", unacked},
          {"sent", sent},
          {"requests", nlohmann::json(ps.requests.Entries())}};
}

nlohmann::json Phone::AcksJSON() {
  std::lock_guard lock(mu_);
  return nlohmann::json(acks_.Entries());
}

std::size_t Phone::DroppedAcks() {
  std::lock_guard lock(mu_);
  return acks_.Dropped();
}

}  // namespace sim
