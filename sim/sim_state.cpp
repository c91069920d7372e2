// Bookkeeping of the simulated service, shared by its three listeners.
#include "sim_state.h"

#include <algorithm>

#include "base/base64.h"

namespace sim {

// Holds the simulator's shared memory so that several threads can use it at once. Except for
// CurrentLimits, the methods hold one mutex for their whole body and return copies, so a result
// stays usable after the lock is gone. The mutex is not recursive, so a locking method must not
// call another. Faults are queued and consumed, held answers wait on a condition variable, and
// recorded requests yield the numbers that findings refer to.
void State::AddFault(FaultRule rule) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(rule));
}

void State::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<FaultRule> State::TakeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Rules are tried in the order they were added, so an earlier match hides later ones until it
    // is used up.
    if (!it->path.empty() && it->path != path) continue;
    // Copied first because the next line may erase the element.
    FaultRule rule = *it;
    // A count of 2 becomes 1 on the first request and 0 on the second, which erases the rule; -1
    // fails the first test and stays.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return rule;
  }
  return std::nullopt;
}

void State::WaitForRelease() {
  std::unique_lock lock(mu_);
  // Remembering the generation lets a release free just the answers already waiting; one held
  // afterwards waits for the next release.
  std::uint64_t generation = releaseGeneration_;
  ++held_;
  released_.notify_all();
  released_.wait(lock, [&] { return shutdown_ || releaseGeneration_ != generation; });
  --held_;
}

void State::Release() {
  std::lock_guard lock(mu_);
  ++releaseGeneration_;
  released_.notify_all();
}

void State::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  released_.notify_all();
}

std::size_t State::Held() {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t State::Record(RecordedRequest request) {
  std::lock_guard lock(mu_);
  std::size_t ticket = nextTicket_++;
  if (recording_) requests_.Add({ticket - firstTicketSinceReset_, std::move(request)});
  return ticket;
}

void State::AddFinding(std::size_t ticket, std::string path, std::string problem) {
  std::lock_guard lock(mu_);
  if (ticket < firstTicketSinceReset_) return;
  findings_.Add(Finding{ticket - firstTicketSinceReset_, std::move(path), std::move(problem)});
}

void State::RetractFinding(std::size_t ticket, const std::string& problem) {
  std::lock_guard lock(mu_);
  if (ticket < firstTicketSinceReset_) return;
  const std::size_t request = ticket - firstTicketSinceReset_;
  findings_.RemoveIf([&](const Finding& f) { return f.request == request && f.problem == problem; });
}

void State::SetRecording(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
}

void State::PutSession(Session session) {
  std::lock_guard lock(mu_);
  std::string key = session.browserSourceID;
  sessions_[key] = std::move(session);
}

std::optional<Session> State::SessionByBrowser(const std::string& sourceID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sourceID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<Session> State::SessionByToken(const std::string& token) {
  std::lock_guard lock(mu_);
  for (const auto& [id, session] : sessions_) {
    // Skips the empty token, which would otherwise match a session that has none yet.
    if (!token.empty() && session.token == token) return session;
  }
  return std::nullopt;
}

void State::SetToken(const std::string& sourceID, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sourceID);
  // An unknown ID is ignored; operator[] would create an empty session here.
  if (it != sessions_.end()) it->second.token = token;
}

void State::SetSessionTTL(const std::string& sourceID, std::int64_t ttl) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sourceID);
  if (it != sessions_.end()) it->second.ttl = ttl;
}

std::vector<Session> State::AllSessions() {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  for (const auto& [id, session] : sessions_) {
    if (session.paired) out.push_back(session);
  }
  return out;
}

void State::SetRefreshTTL(std::int64_t ttl) {
  std::lock_guard lock(mu_);
  refreshTTL_ = ttl;
}

std::int64_t State::RefreshTTL() {
  std::lock_guard lock(mu_);
  return refreshTTL_;
}

nlohmann::json State::RequestsJSON() {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [index, r] : requests_.Entries()) {
    nlohmann::json headers = nlohmann::json::array();
    // Pairs in an array keep the order and repeated names, which an object would lose.
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    // The body goes out as base64 because dumping a JSON string that is not valid UTF-8 throws.
    out.push_back({{"index", index},
                   {"origin", r.origin},
                   {"method", r.method},
                   {"path", r.path},
                   {"headers", headers},
                   {"cookies", r.cookies},
                   {"body_b64", base::Base64Encode(r.body)},
                   {"decoded", r.decoded},
                   {"decode_error", r.decodeError}});
  }
  return out;
}

nlohmann::json State::FindingsJSON() {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : findings_.Entries())
    out.push_back({{"request", f.request}, {"path", f.path}, {"problem", f.problem}});
  return out;
}

void State::SetLimits(Limits limits) {
  std::lock_guard lock(mu_);
  // A limit of 0 is raised to 1.
  recordLimit_ = std::max<std::size_t>(1, limits.record);
  replayLimit_ = std::max<std::size_t>(1, limits.replay);
  requests_.SetLimit(recordLimit_);
  findings_.SetLimit(recordLimit_);
}

// The limits are atomics so that this const method can read them without locking mu_, which is not
// mutable.
Limits State::CurrentLimits() const { return Limits{recordLimit_.load(), replayLimit_.load()}; }

std::size_t State::DroppedRequests() {
  std::lock_guard lock(mu_);
  return requests_.Dropped();
}

std::size_t State::DroppedFindings() {
  std::lock_guard lock(mu_);
  return findings_.Dropped();
}

void State::ResetRecords() {
  std::lock_guard lock(mu_);
  requests_.Clear();
  findings_.Clear();
  firstTicketSinceReset_ = nextTicket_;
}

}  // namespace sim
