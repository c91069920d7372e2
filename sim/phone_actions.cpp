// What the phone does for each action it is asked, and the record it answers with.
#include <fmt/format.h>

#include "base/uuid.h"
#include "phone.h"
#include "quoproto/client.pb.h"

namespace sim {
namespace {

// Answers one request that was relayed to the phone. Answer parses the payload for the given
// action, runs it against the store and collects at most one answer plus a list of updates.
// Sending starts only after the switch, the answer first and then the updates, so the client sees
// the reply to its request before the changes it caused. A payload that does not parse, or an
// action without a case, ends the method early and nothing is sent. Broken rules become findings
// under the index of the request that caused them.
constexpr std::string_view kSendMessagePath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/SendMessage";

// Parses a request record; false (and a finding) when the payload is not one.
template <class R>
bool ParsePayload(State& state, std::size_t ticket, const std::string& payload, R& out, std::string_view action) {
  if (out.ParseFromString(payload)) return true;
  state.AddFinding(ticket, std::string(kSendMessagePath),
                   fmt::format("{}: payload does not parse as {}", action, std::string(out.GetTypeName())));
  return false;
}

// Wraps a copy of the stored message, so the update stays as it is when the store changes later.
events::UpdateEvents MessageUpdate(const conversations::Message& msg) {
  events::UpdateEvents update;
  *update.mutable_messageevent()->add_data() = msg;
  return update;
}

events::UpdateEvents ConversationUpdate(const conversations::Conversation& conv) {
  events::UpdateEvents update;
  *update.mutable_conversationevent()->add_data() = conv;
  return update;
}

}  // namespace

void Phone::Answer(const Session& session, const std::string& requestID, rpc::ActionType action,
                   const std::string& payload, std::size_t ticket) {
  const std::string name = rpc::ActionType_Name(action);
  std::optional<std::string> answer;
  std::vector<events::UpdateEvents> updates;
  switch (action) {
    case rpc::LIST_CONVERSATIONS: {
      client::ListConversationsRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      answer = store_.ListConversations(req).SerializeAsString();
      break;
    }
    case rpc::LIST_MESSAGES: {
      client::ListMessagesRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      answer = store_.ListMessages(req).SerializeAsString();
      break;
    }
    case rpc::SEND_MESSAGE: {
      client::SendMessageRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      client::SendMessageResponse resp;
      auto sent = store_.Send(req);
      resp.set_status(sent ? client::SendMessageResponse::SUCCESS : client::SendMessageResponse::FAILURE_2);
      answer = resp.SerializeAsString();
      // Like the phone's app, the new message comes back as an update too.
      if (sent) updates.push_back(MessageUpdate(*sent));
      break;
    }
    case rpc::GET_OR_CREATE_CONVERSATION: {
      client::GetOrCreateConversationRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      answer = store_.GetOrCreate(req).SerializeAsString();
      break;
    }
    case rpc::UPDATE_CONVERSATION: {
      client::UpdateConversationRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      if (req.action() == client::DELETE &&
          (!req.has_deletedata() || req.deletedata().conversationid() != req.conversationid())) {
        state_.AddFinding(ticket, std::string(kSendMessagePath),
                          fmt::format("{}: DELETE without deleteData of the same conversation", name));
      }
      auto changed = store_.Update(req);
      client::UpdateConversationResponse resp;
      resp.set_success(changed.has_value());
      answer = resp.SerializeAsString();
      if (changed) updates.push_back(ConversationUpdate(*changed));
      break;
    }
    case rpc::SEND_REACTION: {
      client::SendReactionRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      auto changed = store_.React(req);
      client::SendReactionResponse resp;
      resp.set_success(changed.has_value());
      answer = resp.SerializeAsString();
      if (changed) updates.push_back(MessageUpdate(*changed));
      break;
    }
    case rpc::DELETE_MESSAGE: {
      client::DeleteMessageRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      client::DeleteMessageResponse resp;
      resp.set_success(store_.DeleteMessage(req.messageid()));
      answer = resp.SerializeAsString();
      break;
    }
    case rpc::MESSAGE_READ: {
      client::MessageReadRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      store_.MarkRead(req.conversationid());
      answer = std::string();  // the answer's arrival is what counts
      break;
    }
    case rpc::NOTIFY_DITTO_ACTIVITY: {
      client::NotifyDittoActivityRequest req;
      if (!ParsePayload(state_, ticket, payload, req, name)) return;
      if (!req.success())
        state_.AddFinding(ticket, std::string(kSendMessagePath), fmt::format("{}: success is not true", name));
      answer = client::NotifyDittoActivityResponse().SerializeAsString();
      break;
    }
    case rpc::IS_BUGLE_DEFAULT: {
      client::IsBugleDefaultResponse resp;
      resp.set_success(store_.IsDefaultSMSApp());
      answer = resp.SerializeAsString();
      break;
    }
    case rpc::ACK_BROWSER_PRESENCE: answer = std::string(); break;
    case rpc::GET_UPDATES: {
      // Activation itself was recorded on arrival; the phone sends what a fresh session needs.
      updates.push_back(SettingsUpdate(store_.SelfNumber(), "sim"));
      events::UpdateEvents alert;
      alert.mutable_useralertevent()->set_alerttype(events::BROWSER_ACTIVE);
      updates.push_back(alert);
      break;
    }
    default:
      // Not something this phone does (pairing, contacts, media): it stays quiet, as an old phone would.
      return;
  }
  if (answer) {
    DataEvent event;
    event.responseID = requestID;
    event.requestID = requestID;
    event.action = action;
    event.plaintext = std::move(answer);
    if (auto st = Send(session, std::move(event)); !st) {
      state_.AddFinding(ticket, std::string(kSendMessagePath), "cannot answer: " + st.error().message());
    }
  }
  for (const auto& update : updates) {
    if (auto st = SendUpdate(session, update); !st) {
      state_.AddFinding(ticket, std::string(kSendMessagePath), "cannot push update: " + st.error().message());
    }
  }
}

}  // namespace sim
