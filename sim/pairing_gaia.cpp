// Google-account pairing: the account and its phones, sign-in, and the phone's side of the handshake
// (ClientInit, ClientFinished, cancel) and of unpairing, all relayed through SendMessage.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/uuid.h"
#include "emoji_tables.h"
#include "own_crypto.h"
#include "pairing.h"
#include "pairing_common.h"
#include "phone.h"
#include "quolink/session/settings.h"
#include "quoproto/authentication.pb.h"
#include "service.h"
#include "sim_crypto.h"
#include "stream.h"

namespace sim {
namespace {

// The TTL every pairing step carries instead of the token's.
constexpr std::int64_t kPairingTTL = 300000000;

// The text must be the canonical spelling of what it parses to, and the version digit, the high
// half of byte 6, must be 4: 0x4f >> 4 is 4, while 0x1f >> 4 is 1 and fails.
bool IsRandomUUID(const std::string& text) {
  auto parsed = base::UUID::Parse(text);
  return parsed && parsed->String() == text && (parsed->bytes[6] >> 4) == 4;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::uint64_t RandomU64() {
  std::string raw = RandomBytes(8);
  std::uint64_t v = 0;
  // Puts the bytes together with the first one most significant. The final shift by 12 leaves 52
  // bits, so the result stays below 2^52.
  for (unsigned char c : raw) v = v << 8 | c;
  return v >> 12;  // well inside what a double holds, as the phone's numbers are
}

}  // namespace

bool Pairing::IsPairingAction(int action) {
  return action == rpc::CREATE_GAIA_PAIRING_CLIENT_INIT || action == rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED ||
         action == rpc::CANCEL_GAIA_PAIRING || action == rpc::UNPAIR_GAIA_PAIRING;
}

bool Pairing::DestinationOpen(const Session& session) {
  // ClientInit closes this state by storing the chosen phone in destRegID; sign-in opens it by
  // leaving that field empty.
  return session.googleAccount && !session.paired && session.destRegID.empty();
}

// Replaces the whole account and does not merge: left-out cookies or devices become empty.
// Everything is built in locals first, so a body that fails halfway leaves the previous account in
// force.
base::Result<nlohmann::json> Pairing::SetAccount(const nlohmann::json& body) {
  std::map<std::string, std::string> cookies;
  std::vector<GaiaDevice> devices;
  try {
    if (body.contains("cookies")) cookies = body["cookies"].get<std::map<std::string, std::string>>();
    for (const auto& d : body.value("devices", nlohmann::json::array())) {
      GaiaDevice device;
      device.name = d.value("name", std::string());
      // A generated id is reported back in the answer, which is how the caller learns it.
      device.regID = d.value("reg_id", base::UUID::NewRandom().String());
      // An explicit null means the same as a missing member: the phone is listed at sign-in but
      // gets no presence record.
      if (d.contains("last_seen_ms") && !d["last_seen_ms"].is_null())
        device.lastSeenMs = d["last_seen_ms"].get<std::int64_t>();
      device.unknownInt = d.value("unknown_int", RandomU64());
      device.unknownTS = d.value("unknown_ts", RandomU64());
      device.primary = d.value("primary", true);
      // Only the form is checked here; the text is kept as given, and ClientInit later compares it
      // character by character with the requested destination.
      if (!base::UUID::Parse(device.regID)) return base::Fail(base::Error::New("reg_id is no UUID"));
      devices.push_back(std::move(device));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  // The answer is built before the locals are moved into the members, since they are not to be
  // read after that.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : devices) {
    out.push_back({{"name", d.name},
                   {"reg_id", d.regID},
                   {"last_seen_ms", d.lastSeenMs ? nlohmann::json(*d.lastSeenMs) : nlohmann::json(nullptr)},
                   {"unknown_int", d.unknownInt},
                   {"unknown_ts", d.unknownTS},
                   {"primary", d.primary}});
  }
  std::lock_guard lock(mu_);
  cookies_ = std::move(cookies);
  devices_ = std::move(devices);
  return nlohmann::json{{"devices", out}};
}

base::Status Pairing::SetBehaviour(const nlohmann::json& body) {
  GaiaBehaviour b;
  try {
    std::string serverInit = body.value("server_init", std::string("answer"));
    if (serverInit != "answer" && serverInit != "never")
      return base::Fail(base::Error::New("server_init must be answer or never"));
    b.answerClientInit = serverInit == "answer";
    std::string finish = body.value("finish", std::string("ok"));
    if (finish == "never") {
      b.answerClientFinished = false;
    } else if (finish != "ok") {
      authentication::GaiaPairingErrorCode code{};
      if (!authentication::GaiaPairingErrorCode_Parse(finish, &code)) {
        return base::Fail(base::Error::New("finish must be ok, never or a GaiaPairingErrorCode name"));
      }
    }
    b.finish = finish;
    b.finishErrorType = body.value("finish_error_type", 1);
    b.verificationVersion = body.value("verification_version", 1);
    b.keyDerivationVersion = body.value("key_derivation_version", 0);
    static const std::map<std::string, CoordinateForm> kForms = {{"prefixed", CoordinateForm::Prefixed},
                                                                 {"plain", CoordinateForm::Plain},
                                                                 {"short", CoordinateForm::Short},
                                                                 {"minimal", CoordinateForm::Minimal}};
    static const std::map<std::string, ServerInitFault> kFaults = {{"", ServerInitFault::None},
                                                                   {"version", ServerInitFault::Version},
                                                                   {"cipher", ServerInitFault::Cipher},
                                                                   {"random", ServerInitFault::Random},
                                                                   {"x_prefix", ServerInitFault::XPrefix},
                                                                   {"y_prefix", ServerInitFault::YPrefix},
                                                                   {"coordinate_size", ServerInitFault::CoordinateSize},
                                                                   {"message_type", ServerInitFault::MessageType},
                                                                   {"not_on_curve", ServerInitFault::NotOnCurve}};
    auto form = kForms.find(body.value("coordinates", std::string("prefixed")));
    auto fault = kFaults.find(body.value("server_init_fault", std::string()));
    if (form == kForms.end()) return base::Fail(base::Error::New("unknown coordinates form"));
    if (fault == kFaults.end()) return base::Fail(base::Error::New("unknown server_init_fault"));
    b.coordinates = form->second;
    b.fault = fault->second;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  std::lock_guard lock(mu_);
  behaviour_ = b;
  return {};
}

void Pairing::HandleSignIn(const RequestView& view, httplib::Response& res) {
  const auto& req = static_cast<const authentication::SignInGaiaRequest&>(*view.message);
  auto find = [&](std::string problem) { state_.AddFinding(view.ticket, view.path, std::move(problem)); };
  if (!req.authmessage().tachyonauthtoken().empty()) find("SignInGaia carries a token, expected none");
  if (req.network() != "GDitto") find(fmt::format("SignInGaia network {:?}, expected \"GDitto\"", req.network()));
  if (req.unknownint3() != 0) find("SignInGaia unknownInt3 is set");
  const auto& id = req.inner().deviceid();
  if (id.unknownint1() != 3) find(fmt::format("inner.deviceID.unknownInt1 {}, expected 3", id.unknownint1()));
  const std::string& deviceID = id.deviceid();
  bool hexOK = deviceID.size() == 13 + 32 && deviceID.starts_with("messages-web-") &&
               std::all_of(deviceID.begin() + 13, deviceID.end(), [](char c) {
                 return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
               });
  if (!hexOK)
    find(fmt::format("inner.deviceID.deviceID {:?} is not messages-web- and 32 lower-case hex digits", deviceID));
  const std::string& spki = req.inner().somedata().somedata();
  if (!IsP256SPKI(spki)) find("inner.someData.someData is no P-256 SubjectPublicKeyInfo");

  std::map<std::string, std::string> cookies;
  std::vector<GaiaDevice> devices;
  {
    std::lock_guard lock(mu_);
    cookies = cookies_;
    devices = devices_;
  }
  // The account is recognised by its cookies; the SAPISIDHASH is checked as on every cookie request.
  bool known = !cookies.empty();
  for (const auto& [name, value] : cookies) {
    auto it = view.record->cookies.find(name);
    if (it == view.record->cookies.end() || it->second != value) known = false;
  }
  auto sapisid = cookies.find("SAPISID");
  if (known && sapisid != cookies.end()) {
    std::string authorization = view.http->get_header_value("authorization");
    constexpr std::string_view kScheme = "SAPISIDHASH ";
    auto underscore = authorization.find('_');
    if (!authorization.starts_with(kScheme) || underscore == std::string::npos ||
        authorization.substr(underscore + 1) !=
            SHA1Hex(authorization.substr(kScheme.size(), underscore - kScheme.size()) + " " + sapisid->second + " " +
                    std::string(quolink::kWebClientOrigin))) {
      find("SignInGaia SAPISIDHASH does not match the account's SAPISID");
      known = false;
    }
  }
  if (!known) {
    find("SignInGaia cookies are not the Google account's");
    WriteError(res, BodyForm::Pblite, 401, 16, std::string(kInvalidCredentials));
    return;
  }

  Session session;
  // Upper case on purpose: the client keeps it as its browser device and a lower-case copy as the phone.
  session.browserSourceID = Upper(base::UUID::NewRandom().String());
  session.browserUserID = RandomUserID();
  session.network = "GDitto";
  session.token = RandomBytes(48);
  session.ttl = kDefaultTTL;
  session.publicKeyDER = spki;
  session.cookies = cookies;
  session.googleAccount = true;
  session.mobileSourceID = base::LowerASCII(session.browserSourceID);
  session.mobileUserID = session.browserUserID;
  session.paired = false;
  state_.PutSession(session);
  {
    std::lock_guard lock(mu_);
    auto& record = records_[session.browserSourceID];
    record.kind = "google";
    record.state = "signed_in";
  }

  authentication::SignInGaiaResponse out;
  out.mutable_header()->set_unknownint2(1);
  out.mutable_header()->set_unknowntimestamp(NowMillis() * 1000);
  out.set_maybebrowseruuid(base::UUID::NewRandom().String());
  auto* data = out.mutable_devicedata();
  auto* device = data->mutable_devicewrapper()->mutable_device();
  device->set_userid(session.browserUserID);
  device->set_sourceid(session.browserSourceID);
  device->set_network(session.network);
  for (const auto& d : devices) {
    auto* item = data->add_unknownitems2();
    item->set_destorsourceuuid(d.regID);
    item->set_unknownint4(d.primary ? 1 : 2);
    item->set_languagecode("en");
    item->set_unknownbigint7(d.unknownInt);
  }
  for (const auto& d : devices) {
    if (!d.lastSeenMs) continue;
    auto* item = data->add_unknownitems3();
    item->set_destorsourceuuid(d.regID);
    item->set_unknownint4(1);
    item->set_unknowntimestampmicroseconds(*d.lastSeenMs * 1000);
    item->mutable_item8()->set_unknownint1(1);
    item->mutable_item8()->set_unknowntimestamp(d.unknownTS);
  }
  out.mutable_tokendata()->set_tachyonauthtoken(session.token);
  out.mutable_tokendata()->set_ttl(session.ttl);
  res.status = 200;
  res.set_content(Encode(BodyForm::Pblite, out), std::string(kPbliteResponseType));
}

void Pairing::Find(const PhoneRequest& request, std::string problem) {
  state_.AddFinding(request.view->ticket, request.view->path,
                    fmt::format("{}: {}", rpc::ActionType_Name(request.action), problem));
}

// The checks here produce findings and do not stop the step. ClientInit and ClientFinished take
// the session by value, because they change their copy and store it with PutSession; the other two
// steps only read it.
void Pairing::HandlePhoneRequest(const Session& session, const PhoneRequest& request) {
  const auto& msg = *request.message;
  // What every pairing step must carry besides the envelope the phone checked already.
  bool pairingStep = request.action != rpc::UNPAIR_GAIA_PAIRING;
  if (pairingStep && msg.ttl() != kPairingTTL)
    Find(request, fmt::format("TTL {}, expected {}", msg.ttl(), kPairingTTL));
  if (pairingStep && !session.googleAccount)
    Find(request, "pairing step from a session that is no Google-account session");
  if (pairingStep && msg.mobile().network() != "GDitto")
    Find(request, fmt::format("network {:?}, expected \"GDitto\"", msg.mobile().network()));
  switch (request.action) {
    case rpc::CREATE_GAIA_PAIRING_CLIENT_INIT: ClientInit(session, request); break;
    case rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED: ClientFinished(session, request); break;
    case rpc::CANCEL_GAIA_PAIRING: Cancel(session, request); break;
    case rpc::UNPAIR_GAIA_PAIRING: Unpair(session, request); break;
    default: break;
  }
}

void Pairing::CheckContainer(const PhoneRequest& request, const std::string& bytes, bool finish) {
  authentication::GaiaPairingRequestContainer c;
  c.ParseFromString(bytes);
  if (!IsRandomUUID(c.pairingattemptid()))
    Find(request, fmt::format("pairingAttemptID {:?} is no random UUID", c.pairingattemptid()));
  if (auto problem = BrowserDetailsProblem(c.browserdetails()); !problem.empty()) Find(request, problem);
  // Milliseconds since the epoch have 13 digits from 2001 to 2286; seconds or microseconds would not.
  // Not compared with the simulator's clock: the client may run on a test clock.
  if (c.starttimestamp() < 1000000000000 || c.starttimestamp() >= 10000000000000) {
    Find(request, fmt::format("startTimestamp {} is not the attempt's start in milliseconds", c.starttimestamp()));
  }
  int wantVersion = finish ? 0 : 1;
  if (c.proposedverificationcodeversion() != wantVersion || c.proposedkeyderivationversion() != wantVersion) {
    Find(request, fmt::format("proposed versions {}/{}, expected {}", c.proposedverificationcodeversion(),
                              c.proposedkeyderivationversion(), finish ? "none" : "1/1"));
  }
  if (!finish && !c.privateapiconfirmation().empty()) Find(request, "privateAPIConfirmation set, expected none");
  if (finish && c.privateapiconfirmation() != quolink::kPrivateAPIConfirmation) {
    Find(request, fmt::format("privateAPIConfirmation of {} characters is not the fixed sentence",
                              c.privateapiconfirmation().size()));
  }
}

// The answer travels over the browser's event stream and not in the HTTP response, with requestID
// tying it to its request. The container goes out unencrypted for both steps, also for the one
// that has just given the session its keys.
void Pairing::AnswerStep(const Session& session, const PhoneRequest& request, const std::string& container) {
  DataEvent event;
  event.responseID = base::UUID::NewRandom().String();
  event.requestID = request.requestID;
  event.action = request.action;
  event.unencrypted = container;
  auto frame = DataEventFrame(session, event);
  // When no frame could be made the answer is dropped without a finding.
  if (frame) Streams().Push(std::move(*frame), session.browserSourceID);
}

// Records a new attempt whether or not it gets an answer, and sends the ServerInit if the
// handshake was readable and the behaviour allows it. State changes happen under mu_; findings and
// the answer follow after it is released.
void Pairing::ClientInit(Session session, const PhoneRequest& request) {
  authentication::GaiaPairingRequestContainer c;
  // An empty string parses as a valid empty message, so it has to be refused separately.
  if (request.payload.empty() || !c.ParseFromString(request.payload)) {
    Find(request, "payload is no GaiaPairingRequestContainer");
    return;
  }
  CheckContainer(request, request.payload, false);
  const auto& dests = request.message->destregistrationids();
  // Exactly one destination is expected; none or several become an empty id, which goes through
  // the same lookup as a real one.
  std::string dest = dests.size() == 1 ? dests[0] : std::string();
  std::vector<std::string> problems;
  auto hs = ReadClientInit(c.data(), problems);

  // A unique_lock is used because the lock must be given up before the end of the function.
  std::unique_lock lock(mu_);
  bool primary =
      std::any_of(devices_.begin(), devices_.end(), [&](const GaiaDevice& d) { return d.primary && d.regID == dest; });
  if (!primary) problems.push_back(fmt::format("destRegistrationIDs {:?} name no primary device of the account", dest));
  // The first ClientInit that names a primary phone fixes it for the session. Later ones are
  // compared with it, and a different phone is reported without changing the stored choice.
  if (DestinationOpen(session) && primary) {
    session.destRegID = dest;
    state_.PutSession(session);
  } else if (!session.destRegID.empty() && dest != session.destRegID) {
    problems.push_back("destRegistrationIDs differ from the phone this session talks to");
  }
  GaiaBehaviour b = behaviour_;
  auto& record = RecordOf(session.browserSourceID);
  Attempt attempt;
  attempt.id = c.pairingattemptid();
  attempt.destRegID = dest;
  attempt.startTimestamp = c.starttimestamp();
  // The versions are kept with the attempt, so changing the behaviour between the two steps does
  // not alter a handshake under way.
  attempt.verificationVersion = b.verificationVersion;
  attempt.keyDerivationVersion = b.keyDerivationVersion;
  attempt.state = "init_unanswered";
  std::string container;
  // If this is skipped, the container stays empty and the attempt remains "init_unanswered", which
  // makes a later ClientFinished fail its state check.
  if (hs && b.answerClientInit) {
    // Has to run before serverInit is read below and before the handshake is moved into the
    // attempt.
    WriteServerInit(*hs, b.coordinates, b.fault);
    attempt.state = "server_init_sent";
    authentication::GaiaPairingResponseContainer out;
    out.set_sessionuuid(attempt.id);
    out.set_data(hs->serverInit);
    out.set_confirmedverificationcodeversion(b.verificationVersion);
    out.set_confirmedkeyderivationversion(b.keyDerivationVersion);
    container = out.SerializeAsString();
  }
  attempt.handshake = std::move(hs);
  // ClientFinished looks at the last entry alone, so a new ClientInit supersedes the earlier
  // attempts, which stay listed in the state.
  record.attempts.push_back(std::move(attempt));
  lock.unlock();
  for (auto& problem : problems) Find(request, std::move(problem));
  if (!container.empty()) AnswerStep(session, request, container);
}

// Completes the last attempt in one of four ways: a broken exchange, no answer, a configured
// error, or paired. The first three leave the session as it was; the last gives it its keys and
// its phone.
void Pairing::ClientFinished(Session session, const PhoneRequest& request) {
  authentication::GaiaPairingRequestContainer c;
  if (request.payload.empty() || !c.ParseFromString(request.payload)) {
    Find(request, "payload is no GaiaPairingRequestContainer");
    return;
  }
  CheckContainer(request, request.payload, true);
  std::vector<std::string> problems;
  std::unique_lock lock(mu_);
  auto& record = RecordOf(session.browserSourceID);
  // The pointer reaches into the attempts vector, which another ClientInit may reallocate, so it
  // must not be used after mu_ is released.
  Attempt* attempt = record.attempts.empty() ? nullptr : &record.attempts.back();
  if (attempt == nullptr || attempt->id != c.pairingattemptid()) {
    lock.unlock();
    Find(request, "pairingAttemptID is not the attempt of the last ClientInit");
    return;
  }
  if (c.starttimestamp() != attempt->startTimestamp) problems.push_back("startTimestamp differs from the ClientInit's");
  // Stops a repeated ClientFinished too, because the outcomes below each move the state away from
  // "server_init_sent".
  if (!attempt->handshake || attempt->state != "server_init_sent") {
    lock.unlock();
    Find(request, "ClientFinished before a ServerInit was sent");
    return;
  }
  auto secrets = ReadClientFinished(*attempt->handshake, c.data(), problems);
  const GaiaBehaviour b = behaviour_;
  authentication::GaiaPairingResponseContainer out;
  out.set_sessionuuid(attempt->id);
  // The emoji is recorded before the outcome is chosen, so a test can read it even when the phone
  // stays silent or refuses. For versions other than 0 and 1 the previous emoji stays in place.
  if (secrets && (attempt->verificationVersion == 0 || attempt->verificationVersion == 1)) {
    std::size_t index = VerificationIndex(secrets->authString, attempt->verificationVersion);
    lastEmoji_ = {std::string(EmojiTable(attempt->verificationVersion)[index]), index};
    lastEmojiVersion_ = attempt->verificationVersion;
  }
  bool answer = b.answerClientFinished;
  if (!secrets) {
    // The phone cannot finish this handshake: it says so the way it reports a broken exchange.
    attempt->state = "failed";
    out.set_finisherrortype(1);
    out.set_finisherrorcode(authentication::UKEY2_HANDSHAKE_ERROR);
    // Overrides a configured "never": a broken exchange is reported in any case.
    answer = true;
  } else if (!b.answerClientFinished) {
    attempt->state = "finish_unanswered";
  } else if (b.finish != "ok") {
    attempt->state = "failed";
    authentication::GaiaPairingErrorCode code{};
    // The name was accepted by SetBehaviour, and "ok" and "never" were dealt with by the branches
    // above.
    authentication::GaiaPairingErrorCode_Parse(b.finish, &code);
    out.set_finisherrortype(b.finishErrorType);
    out.set_finisherrorcode(code);
  } else {
    // On success the answer carries the session id and no error fields.
    attempt->state = "paired";
    record.state = "paired";
    // The session now uses the derived keys; a version without a derivation leaves it without keys.
    if (auto keys = DerivePayloadKeys(secrets->nextKey, attempt->keyDerivationVersion)) {
      session.aesKey = keys->aesKey;
      session.hmacKey = keys->hmacKey;
    }
    session.paired = true;
    // Unpair later expects the client to send this id back.
    session.pairingID = attempt->id;
    session.destRegID = attempt->destRegID;
    // Stored while mu_ is still held, so StateJSON, which takes the same lock, does not see a
    // paired record next to a session this step has yet to update.
    state_.PutSession(session);
  }
  lock.unlock();
  for (auto& problem : problems) Find(request, std::move(problem));
  // Sent after the session is stored, so a client that reacts at once finds it paired and with its
  // keys.
  if (answer) AnswerStep(session, request, out.SerializeAsString());
}

void Pairing::Cancel(const Session& session, const PhoneRequest& request) {
  if (!request.payload.empty()) Find(request, "carries a payload, expected none");
  std::unique_lock lock(mu_);
  auto& record = RecordOf(session.browserSourceID);
  auto it = std::find_if(record.attempts.begin(), record.attempts.end(),
                         [&](const Attempt& a) { return a.id == request.requestID; });
  if (it == record.attempts.end()) {
    lock.unlock();
    Find(request, "request id is not the pairing attempt's id");
    return;
  }
  // Only the flag is set: the attempt keeps its state, and ClientFinished does not consult the
  // flag.
  it->cancelled = true;
}

// Marks the record as unpaired and sends no answer. A wrong attempt id is reported but does not
// prevent the unpairing, and the session itself is left untouched.
void Pairing::Unpair(const Session& session, const PhoneRequest& request) {
  authentication::RevokeGaiaPairingRequest req;
  // An empty payload parses as well; its attempt id is then empty and is compared like any other.
  if (!req.ParseFromString(request.payload)) {
    Find(request, "payload is no RevokeGaiaPairingRequest");
    return;
  }
  if (req.pairingattemptid() != session.pairingID) {
    Find(request, fmt::format("pairingAttemptID {:?}, expected the session's pairing id {:?}", req.pairingattemptid(),
                              session.pairingID));
  }
  std::lock_guard lock(mu_);
  auto& record = RecordOf(session.browserSourceID);
  record.state = "unpaired";
  // Appended and not replaced, so a second request shows as a second entry, and the order relative
  // to other ways of unpairing is kept.
  record.unpairedBy.push_back("UNPAIR_GAIA_PAIRING");
  // Keeps the id as the client sent it, also when it differs from the session's pairing id.
  record.unpairAttemptID = req.pairingattemptid();
}

}  // namespace sim
