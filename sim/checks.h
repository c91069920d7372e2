// What every request must look like, and the findings the simulator records when one does not.
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "codec.h"
#include "service.h"
#include "sim_state.h"

namespace sim {

enum class EndpointKind {
  RegisterRefresh,
  SignInGaia,
  RegisterPhoneRelay,
  RevokeRelayPairing,
  ReceiveMessages,
  SendMessage,
  AckMessages
};

// Which listener an endpoint must be reached on.
enum class OriginRule { Account, Relay, ByCookies };

struct Endpoint {
  std::string_view path;
  EndpointKind kind;
  BodyForm form;
  OriginRule origin;
  const google::protobuf::Message* prototype;
};

const Endpoint* FindEndpoint(std::string_view path);

struct RequestView {
  std::size_t ticket;  // from State::Record; findings name the request by it
  std::string path;
  Origin origin;
  const Endpoint* endpoint;                  // null for an unknown path
  const google::protobuf::Message* message;  // decoded body, null when the path is unknown
  const RecordedRequest* record;
  const httplib::Request* http;
};

// Records a finding for every way the request differs from what the client must send.
void CheckRequest(const RequestView& view, State& state);

std::map<std::string, std::string> ParseCookieHeader(const std::string& header);

}  // namespace sim
