// The service's and the phone's side of pairing: QR-code registration and scan, the Google account with
// its phones, the UKEY2 handshake through the relayed requests, revocation and unpairing.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "checks.h"
#include "quoproto/rpc.pb.h"
#include "sim_state.h"
#include "ukey2.h"

namespace sim {

// A phone of the Google account, as the sign-in answer lists it.
struct GaiaDevice {
  std::string name;
  std::string regID;                       // UUID text
  std::optional<std::int64_t> lastSeenMs;  // no presence record when unset
  std::uint64_t unknownInt = 0;
  std::uint64_t unknownTS = 0;
  bool primary = true;
};

// How the phone answers the next handshakes (POST /gaia/behaviour).
struct GaiaBehaviour {
  bool answerClientInit = true;
  bool answerClientFinished = true;
  std::string finish = "ok";  // or a GaiaPairingErrorCode name
  int finishErrorType = 1;
  int verificationVersion = 1;
  int keyDerivationVersion = 0;
  CoordinateForm coordinates = CoordinateForm::Prefixed;
  ServerInitFault fault = ServerInitFault::None;
};

// A relayed request to the phone, after the service's envelope checks.
struct PhoneRequest {
  const RequestView* view;
  const rpc::OutgoingRPCMessage* message;
  rpc::ActionType action;
  std::string requestID;
  std::string payload;  // the request record's bytes (opened when it was sealed)
};

class Pairing {
 public:
  explicit Pairing(State& state);

  // Service endpoints.
  void HandleRegister(const RequestView& view, httplib::Response& res);
  void HandleRevokeRelay(const RequestView& view, httplib::Response& res);
  void HandleSignIn(const RequestView& view, httplib::Response& res);
  // CREATE_GAIA_PAIRING_CLIENT_INIT, _CLIENT_FINISHED, CANCEL_GAIA_PAIRING and UNPAIR_GAIA_PAIRING.
  void HandlePhoneRequest(const Session& session, const PhoneRequest& request);
  static bool IsPairingAction(int action);
  // Whether the phone still has to learn which of the account's phones a pairing session talks to.
  bool DestinationOpen(const Session& session);

  // Controls (see README).
  base::Result<std::string> Scan(const std::string& qr);
  // A receive stream opened with the token a QR registration handed out, after the phone scanned the
  // code: the browser it belongs to and the paired event for it. A stream cut inside that event leaves
  // the client waiting with its registration token; nothing else would ever tell it the pairing is done.
  std::optional<std::pair<std::string, std::string>> PairedEventFor(const std::string& registrationToken);
  base::Status Revoke(const std::string& browserSourceID);
  base::Result<nlohmann::json> SetAccount(const nlohmann::json& body);
  base::Status SetBehaviour(const nlohmann::json& body);
  nlohmann::json EmojiJSON();
  nlohmann::json StateJSON();

 private:
  struct Attempt {
    std::string id;
    std::string destRegID;
    std::int64_t startTimestamp = 0;
    std::string state;  // "init_unanswered", "server_init_sent", "finish_unanswered", "paired", "failed"
    std::optional<Handshake> handshake;
    int verificationVersion = 0;
    int keyDerivationVersion = 0;
    bool cancelled = false;
  };
  struct Record {
    std::string kind;   // "qr" or "google"
    std::string state;  // "registered", "signed_in", "paired", "revoked", "unpaired"
    std::string pairingKey;
    std::vector<Attempt> attempts;
    std::vector<std::string> unpairedBy;  // "RevokeRelayPairing" / "UNPAIR_GAIA_PAIRING", in order
    std::string unpairAttemptID;
    // QR only: the token the registration answered with, and the paired event once the code was
    // scanned. A client that took the event holds the paired token from then on and never asks again.
    std::string registrationToken;
    std::string pairedFrame;
  };

  void ClientInit(Session session, const PhoneRequest& request);
  void ClientFinished(Session session, const PhoneRequest& request);
  void Cancel(const Session& session, const PhoneRequest& request);
  void Unpair(const Session& session, const PhoneRequest& request);
  // Checks the fields both steps share; findings against `request`.
  void CheckContainer(const PhoneRequest& request, const std::string& container, bool finish);
  void AnswerStep(const Session& session, const PhoneRequest& request, const std::string& container);
  void Find(const PhoneRequest& request, std::string problem);
  Record& RecordOf(const std::string& browserSourceID);  // mu_ held

  State& state_;
  std::mutex mu_;
  std::map<std::string, Record> records_;  // by browser source id
  std::map<std::string, std::string> cookies_;
  std::vector<GaiaDevice> devices_;
  GaiaBehaviour behaviour_;
  std::optional<std::pair<std::string, std::size_t>> lastEmoji_;
  int lastEmojiVersion_ = 0;
};

// The pairing controls on the control listener.
void InstallPairingControl(httplib::Server& server, Pairing& pairing);

}  // namespace sim
