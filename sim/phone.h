// The simulated phone behind the service: answers requests relayed to it and pushes its updates.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bounded_log.h"
#include "checks.h"
#include "phone_store.h"
#include "quoproto/events.pb.h"
#include "quoproto/rpc.pb.h"
#include "sim_state.h"

namespace sim {

// One data event the phone sends to a session: an answer (requestID = the request's id) or an update.
struct DataEvent {
  std::string responseID;
  std::string requestID;  // carried in RPCMessageData.sessionID
  rpc::ActionType action = rpc::UNSPECIFIED;
  std::optional<std::string> plaintext;  // sealed into encryptedData when set
  std::string unencrypted;
};

// The pblite LongPollingPayload text of a data event, sealed with the session's payload keys.
base::Result<std::string> DataEventFrame(const Session& session, const DataEvent& event);
std::string StartAckFrame(std::int32_t count);
// The pblite LongPollingPayload text of a pair event (paired or revoked) to the session.
std::string PairEventFrame(const Session& session, const events::RPCPairData& event);
// The phone's settings update: one SIM with the phone's own number.
events::UpdateEvents SettingsUpdate(const std::string& selfNumber, const std::string& version);

class Pairing;

class Phone {
 public:
  // Pairing steps relayed to the phone go to `pairing`.
  Phone(State& state, Pairing& pairing);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  PhoneStore& Store() { return store_; }

  // Messaging/SendMessage and Messaging/AckMessages, after the service's own checks.
  void HandleSend(const RequestView& view, httplib::Response& res);
  // A SendMessage request that a fault rule answered before the phone saw it. The client goes on as
  // if it arrived: an activation still takes effect (the client uses its new id from then on), and its
  // retry, which carries the same bytes, is judged as the first attempt would have been.
  void NoteFaulted(const RequestView& view);
  void HandleAck(const RequestView& view, httplib::Response& res);
  // The frames a newly opened receive stream of the session starts with.
  std::vector<std::string> OnStreamOpen(const std::string& browserSourceID);

  // Controls (see README).
  void SetSilent(bool silent);
  void SetDelay(std::int64_t ms);
  // While on, whatever the answer delay would postpone (answers and the updates they cause) waits
  // instead; turning it off sends what waited, in order. How many frames wait.
  void SetHold(bool on);
  std::size_t HeldFrames();
  void SetStartup(bool ack, bool replay);
  // Pushes an update of the given kind to one session ("" = every session); the response ids sent.
  base::Result<std::vector<std::string>> PushEvent(const nlohmann::json& spec);
  // Sends an earlier event again with its response id; empty id = the latest. The id replayed.
  base::Result<std::string> Replay(const std::string& browserSourceID, const std::string& responseID);
  base::Status Logout(const std::string& browserSourceID);
  nlohmann::json SessionJSON(const std::string& browserSourceID);
  nlohmann::json AcksJSON();
  // How many acknowledgements the record limit has dropped.
  std::size_t DroppedAcks();
  void Shutdown();

 private:
  struct PhoneSession {
    std::string activeSessionID;
    std::string previousSessionID;
    bool activated = false;
    // Events (answers and updates) not acknowledged yet (id, frame): kept until acknowledged, whatever
    // the limits.
    std::vector<std::pair<std::string, std::string>> unacked;
    // The most recent events sent (id, frame), for replay on request.
    BoundedLog<std::pair<std::string, std::string>> sent{Limits{}.replay};
    // Request ids of the most recent requests a fault kept from the phone.
    BoundedLog<std::string> faulted{Limits{}.record};
    // Action and request id of the most recent requests.
    BoundedLog<nlohmann::json> requests{Limits{}.record};
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string session;
    std::string frame;
  };

  // Builds and sends one event to the session, after the configured answer delay unless `now`; it
  // stays unacknowledged (and is sent again when a stream opens) until the client acknowledges it.
  base::Status Send(const Session& session, DataEvent event, bool now = false);
  base::Status SendUpdate(const Session& session, const events::UpdateEvents& update, bool now = false,
                          std::string responseID = {});
  void Enqueue(const std::string& session, std::string frame, bool now);
  void Worker();
  // Answers one decrypted request; false when the action is not one the phone handles.
  void Answer(const Session& session, const std::string& requestID, rpc::ActionType action, const std::string& payload,
              std::size_t ticket);
  std::vector<Session> Targets(const std::string& browserSourceID);

  State& state_;
  Pairing& pairing_;
  PhoneStore store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, PhoneSession> sessions_;  // by browser source id
  BoundedLog<nlohmann::json> acks_{Limits{}.record};
  std::vector<Pending> pending_;
  bool hold_ = false;
  std::vector<std::pair<std::string, std::string>> held_;  // session, frame
  bool silent_ = false;
  std::int64_t delayMs_ = 0;
  // A service delivers what was not acknowledged again when a stream opens: a frame cut off or lost
  // with its stream is never acknowledged, so this is how it reaches the client after all.
  bool startupAck_ = true;
  bool startupReplay_ = true;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace sim
