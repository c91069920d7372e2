// What the simulated service remembers: sessions, injected faults, recorded requests and findings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_log.h"

namespace sim {

// How much the simulator remembers, so that a long run stays within bounded memory.
struct Limits {
  // Newest entries kept of each record: requests, findings, acknowledgements, and each session's phone
  // requests.
  std::size_t record = 10000;
  // Per session, the most recent events the phone keeps for replay on request; the receive stream also
  // keeps at most this many frames that no open stream has taken yet (for a stream that reconnects).
  // Unacknowledged updates are kept regardless, for the startup replay.
  std::size_t replay = 1000;
};

// The answer the next requests get instead of the service's own (fault injection and canned replies).
struct FaultRule {
  // Only requests whose path equals this are affected; empty matches every path.
  std::string path;
  // How many requests the rule answers; -1 keeps it until the faults are cleared.
  std::int64_t remaining = 1;
  int status = 500;
  // ErrorResponse written as the body when set (type, message, classes).
  std::optional<nlohmann::json> error;
  // A raw body (already encoded) and its content type, used when no error is given.
  std::string body;
  std::string contentType;
  int delayMs = 0;
  // Holds the answer until the control listener releases it.
  bool hold = false;
  // Sends the status line and headers promising a body, then closes the connection.
  bool drop = false;
  // The service serves the request as usual (the phone acts on it), then answers with this rule: a
  // request that reached the phone but whose answer was lost or failed on the way back.
  bool pass = false;
  // Extra response headers, such as "Set-Cookie".
  std::vector<std::pair<std::string, std::string>> headers;
};

// One paired session the service knows, with the keys it checks requests against.
struct Session {
  std::string browserSourceID;
  std::int64_t browserUserID = 0;
  std::string mobileSourceID;
  std::string network;  // "" for QR-code sessions, "GDitto" for Google-account sessions
  std::string token;
  std::string publicKeyDER;  // the session's refresh key, SubjectPublicKeyInfo
  std::map<std::string, std::string> cookies;
  bool googleAccount = false;
  std::int64_t mobileUserID = 0;
  std::string destRegID;  // Google-account sessions only
  // The payload keys the phone shares with the client (raw 32 bytes each).
  std::string aesKey;
  std::string hmacKey;
  // The token lifetime the client holds, in microseconds; 0 when it has none.
  std::int64_t ttl = 0;
  // False while a pairing is under way: the service knows the browser and its token, the phone does not
  // know the payload keys yet.
  bool paired = true;
  // Google-account sessions: the pairing attempt that made them (zero UUID otherwise).
  std::string pairingID = "00000000-0000-0000-0000-000000000000";
};

struct RecordedRequest {
  std::string origin;  // "account" or "relay"
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> cookies;
  std::string body;
  nlohmann::json decoded;  // the body as JSON, null when it did not decode
  std::string decodeError;
};

struct Finding {
  std::size_t request = 0;  // the request's number since the last reset (its "index" in the record)
  std::string path;
  std::string problem;
};

class State {
 public:
  void AddFault(FaultRule rule);
  void ClearFaults();
  // The rule that answers this request, if any; consumes one use of it.
  std::optional<FaultRule> TakeFault(const std::string& path);

  // Blocks a held answer until Release() or Shutdown().
  void WaitForRelease();
  void Release();
  void Shutdown();
  std::size_t Held();

  // Records a request and returns its ticket, which names it in the findings its handling adds.
  std::size_t Record(RecordedRequest request);
  // A finding on the request with this ticket. A request that arrived before the last reset is still
  // being handled when the next test has begun: what it finds belongs to no record and is dropped.
  void AddFinding(std::size_t ticket, std::string path, std::string problem);
  // Takes back a finding AddFinding made with this ticket and problem, when later requests show the
  // request was right after all; nothing when it is gone (a reset, the record limit).
  void RetractFinding(std::size_t ticket, const std::string& problem);
  void SetRecording(bool on);

  void PutSession(Session session);
  std::optional<Session> SessionByBrowser(const std::string& sourceID);
  std::optional<Session> SessionByToken(const std::string& token);
  void SetToken(const std::string& sourceID, const std::string& token);
  void SetSessionTTL(const std::string& sourceID, std::int64_t ttl);
  // The paired sessions (those still pairing are left out).
  std::vector<Session> AllSessions();

  // Lifetime the next refresh answers carry, in microseconds (0: let the client default it).
  void SetRefreshTTL(std::int64_t ttl);
  std::int64_t RefreshTTL();

  // Milliseconds every answer of the account and relay listeners waits before it is written, so
  // that each round trip a client makes shows as time (0: none).
  void SetAnswerDelay(int ms) { answerDelayMs_.store(ms); }
  int AnswerDelayMs() const { return answerDelayMs_.load(); }

  void SetLimits(Limits limits);
  Limits CurrentLimits() const;

  nlohmann::json RequestsJSON();
  nlohmann::json FindingsJSON();
  // How many requests and findings the record limit has dropped since the last reset.
  std::size_t DroppedRequests();
  std::size_t DroppedFindings();
  void ResetRecords();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::uint64_t releaseGeneration_ = 0;
  std::size_t held_ = 0;
  bool shutdown_ = false;
  bool recording_ = true;
  std::deque<FaultRule> faults_;
  std::atomic<std::size_t> recordLimit_{Limits{}.record};
  std::atomic<std::size_t> replayLimit_{Limits{}.replay};
  // Each recorded request with its number since the last reset.
  BoundedLog<std::pair<std::size_t, RecordedRequest>> requests_{Limits{}.record};
  // Tickets count every request since the start and never go back; a request's number since the last
  // reset is its ticket less the first ticket after that reset.
  std::size_t nextTicket_ = 0;
  std::size_t firstTicketSinceReset_ = 0;
  BoundedLog<Finding> findings_{Limits{}.record};
  std::map<std::string, Session> sessions_;  // by browser sourceID
  std::int64_t refreshTTL_ = 86400000000;
  std::atomic<int> answerDelayMs_{0};
};

}  // namespace sim
