// Endpoint handlers of the simulated service: faults first, then recording and checks, then the answer.
#include "service.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/base64.h"
#include "checks.h"
#include "codec.h"
#include "pairing.h"
#include "phone.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/client.pb.h"
#include "sim_crypto.h"
#include "stream.h"

namespace sim {
namespace {

// Answers POST and GET requests on a listener from one shared handler. Each request is matched to
// an endpoint, decoded if the path is known, then recorded and checked; only after that is a fault
// looked for, so a faulted request is still in the record. A fault replaces the normal answer
// completely. Without one, unknown paths and undecodable bodies get errors, and the rest goes by
// endpoint kind to the token refresh here, the stream, the phone or the pairing. State is shared
// by all of these, and errors are encoded in the endpoint's own form.
bool ApplyFault(const FaultRule& rule, State& state, BodyForm form, httplib::Response& res) {
  if (rule.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delayMs));
  // The hold begins once the delay has run out, and both block the thread serving this request.
  // Nothing of the answer has been set yet.
  if (rule.hold) state.WaitForRelease();
  // Headers are added before the branches, so they also go out with a dropped answer. emplace adds
  // to what is there and replaces nothing.
  for (const auto& [name, value] : rule.headers) res.headers.emplace(name, value);
  if (rule.drop) {
    // Promise a body, then close the connection without sending it.
    res.status = rule.status;
    res.set_content_provider(1024, "application/x-protobuf",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
  }
  res.status = rule.status;
  // An error takes precedence over rule.body. Fields missing from it become type 0, an empty
  // message and no classes.
  if (rule.error) {
    authentication::ErrorResponse err;
    err.set_type(rule.error->value("type", std::int64_t{0}));
    err.set_message(rule.error->value("message", std::string()));
    for (const auto& cls : rule.error->value("class", std::vector<std::string>())) {
      err.add_class_()->set_class_(cls);
    }
    // The rule's content type changes only the label; the bytes are still encoded in the
    // endpoint's form.
    std::string type = rule.contentType.empty()
                           ? std::string(form == BodyForm::Pblite ? kPbliteResponseType : kBinaryType)
                           : rule.contentType;
    res.set_content(Encode(form, err), type);
  } else {
    res.set_content(rule.body, rule.contentType.empty() ? std::string(kBinaryType) : rule.contentType);
  }
  return true;
}

void HandleRefresh(const RequestView& view, State& state, httplib::Response& res) {
  const auto& req = static_cast<const authentication::RegisterRefreshRequest&>(*view.message);
  auto session = state.SessionByBrowser(req.currbrowserdevice().sourceid());
  if (!session) {
    WriteError(res, BodyForm::Pblite, 404, 5, "Requested entity was not found.");
    return;
  }
  std::string signedText = fmt::format("{}:{}", req.messageauth().requestid(), req.unixtimestamp());
  if (!VerifySHA256Signature(session->publicKeyDER, signedText, req.signature())) {
    state.AddFinding(view.ticket, view.path, "refresh signature does not verify against the session's key");
    WriteError(res, BodyForm::Pblite, 401, 16, std::string(kInvalidCredentials));
    return;
  }
  std::string token = RandomBytes(48);
  state.SetToken(session->browserSourceID, token);
  // The client takes a lifetime of 0 as its default of 24 hours.
  state.SetSessionTTL(session->browserSourceID, state.RefreshTTL() != 0 ? state.RefreshTTL() : 86400000000);
  authentication::RegisterRefreshResponse out;
  out.mutable_tokendata()->set_tachyonauthtoken(token);
  out.mutable_tokendata()->set_ttl(state.RefreshTTL());
  res.status = 200;
  res.set_content(Encode(BodyForm::Pblite, out), std::string(kPbliteResponseType));
}

// The service's own answer to a request no fault rule stopped.
void Serve(const RequestView& view, BodyForm form, State& state, Phone& phone, Pairing& pairing,
           httplib::Response& res) {
  const Endpoint* endpoint = view.endpoint;
  const auto& req = *view.http;
  const auto& copy = *view.record;
  std::size_t ticket = view.ticket;
  if (endpoint == nullptr) {
    state.AddFinding(ticket, req.path, "request to a path the service does not have");
    WriteError(res, form, 404, 5, "Requested entity was not found.");
    return;
  }
  if (!copy.decodeError.empty()) {
    WriteError(res, form, 400, 3, "Invalid request body: " + copy.decodeError);
    return;
  }
  if (endpoint->kind == EndpointKind::RegisterRefresh) {
    HandleRefresh(view, state, res);
    return;
  }
  if (endpoint->kind == EndpointKind::ReceiveMessages) {
    const auto& receive = static_cast<const client::ReceiveMessagesRequest&>(*view.message);
    const std::string& token = receive.auth().tachyonauthtoken();
    auto session = state.SessionByToken(token);
    if (!session) {
      // The service keeps a paired event for the registration's stream until the client shows it has
      // it (it then asks with the paired token), as it keeps every other message until acknowledged.
      if (auto paired = pairing.PairedEventFor(token)) {
        auto opening = phone.OnStreamOpen(paired->first);
        opening.push_back(std::move(paired->second));
        Streams().Serve(res, paired->first, std::move(opening));
        return;
      }
    }
    std::string id = session ? session->browserSourceID : std::string();
    Streams().Serve(res, id, session ? phone.OnStreamOpen(id) : std::vector<std::string>{});
    return;
  }
  if (endpoint->kind == EndpointKind::SendMessage) {
    phone.HandleSend(view, res);
    return;
  }
  if (endpoint->kind == EndpointKind::AckMessages) {
    phone.HandleAck(view, res);
    return;
  }
  switch (endpoint->kind) {
    case EndpointKind::RegisterPhoneRelay: pairing.HandleRegister(view, res); return;
    case EndpointKind::RevokeRelayPairing: pairing.HandleRevokeRelay(view, res); return;
    case EndpointKind::SignInGaia: pairing.HandleSignIn(view, res); return;
    default: break;
  }
  WriteError(res, form, 501, 12, "not implemented by the simulator: " + req.path);
}

}  // namespace

void WriteError(httplib::Response& res, BodyForm form, int status, std::int64_t type, const std::string& message) {
  authentication::ErrorResponse err;
  err.set_type(type);
  err.set_message(message);
  res.status = status;
  res.set_content(Encode(form, err), std::string(form == BodyForm::Pblite ? kPbliteResponseType : kBinaryType));
}

void InstallService(httplib::Server& server, Origin origin, State& state, Phone& phone, Pairing& pairing) {
  auto handler = [origin, &state, &phone, &pairing](const httplib::Request& req, httplib::Response& res) {
    const Endpoint* endpoint = FindEndpoint(req.path);
    BodyForm form = endpoint != nullptr ? endpoint->form : BodyForm::Binary;

    RecordedRequest record;
    record.origin = origin == Origin::Account ? "account" : "relay";
    record.method = req.method;
    record.path = req.path;
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
    record.cookies = ParseCookieHeader(req.get_header_value("Cookie"));
    record.body = req.body;
    std::unique_ptr<google::protobuf::Message> message;
    if (endpoint != nullptr) {
      message.reset(endpoint->prototype->New());
      record.decodeError = Decode(form, req.body, *message);
      if (record.decodeError.empty()) record.decoded = nlohmann::json::parse(ToJSON(*message), nullptr, false);
    }
    RecordedRequest copy = record;
    std::size_t ticket = state.Record(std::move(record));

    RequestView view{ticket, req.path, origin, endpoint, message.get(), &copy, &req};
    CheckRequest(view, state);
    // Before anything is answered, the phone's answer on the stream included: a request to the phone
    // then costs the delay once, as a round trip to a distant service would.
    if (const int delay = state.AnswerDelayMs(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }

    auto fault = state.TakeFault(req.path);
    // A stream cannot be served and then answered otherwise: a passing rule on it is an ordinary one.
    bool streams = endpoint != nullptr && endpoint->kind == EndpointKind::ReceiveMessages;
    if (fault && (!fault->pass || streams)) {
      if (endpoint != nullptr && endpoint->kind == EndpointKind::SendMessage) phone.NoteFaulted(view);
      ApplyFault(*fault, state, form, res);
      return;
    }
    Serve(view, form, state, phone, pairing, res);
    if (fault) {
      res.status = -1;
      res.body.clear();
      res.headers.clear();
      ApplyFault(*fault, state, form, res);
    }
  };
  server.Post(".*", handler);
  server.Get(".*", handler);
}

}  // namespace sim
