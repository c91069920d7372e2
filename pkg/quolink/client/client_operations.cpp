// The operations of Client that ask the phone to do something, each one request record handed to the
// session handler.
#include "quolink/client/client.h"
#include "quolink/phone/phone_requests.h"
#include "quolink/phone/session_handler.h"
#include "quoproto/rpc.pb.h"

namespace quolink {
namespace {

// A request whose answer is awaited and must hold a T.
template <class T>
base::Result<T> askPhone(SessionHandler& handler, const base::Context& ctx, rpc::ActionType action,
                         const google::protobuf::Message* payload, bool pingIfSlow,
                         rpc::MessageType messageType = rpc::BUGLE_MESSAGE) {
  PhoneRequestParams params;
  params.Action = action;
  params.Payload = payload;
  params.PingIfSlow = pingIfSlow;
  params.MessageType = messageType;
  return typedResponse<T>(handler.sendMessageWithParams(ctx, params));
}

}  // namespace

base::Result<client::ListConversationsResponse> Client::ListConversations(
    const base::Context& ctx, const client::ListConversationsRequest& request) {
  // Test-and-set in one step: of two first calls racing, only one may carry the annotation type.
  const bool first = !conversationsFetchedOnce_.exchange(true);
  return askPhone<client::ListConversationsResponse>(*sessionHandler_, ctx, rpc::LIST_CONVERSATIONS, &request,
                                                     /*pingIfSlow=*/false,
                                                     first ? rpc::BUGLE_ANNOTATION : rpc::BUGLE_MESSAGE);
}

base::Result<client::ListMessagesResponse> Client::FetchMessages(const base::Context& ctx,
                                                                 const std::string& conversationID, std::int64_t count,
                                                                 const std::optional<client::Cursor>& cursor) {
  client::ListMessagesRequest request;
  request.set_conversationid(conversationID);
  request.set_count(count);
  if (cursor) *request.mutable_cursor() = *cursor;
  return askPhone<client::ListMessagesResponse>(*sessionHandler_, ctx, rpc::LIST_MESSAGES, &request,
                                                /*pingIfSlow=*/false);
}

base::Result<client::SendMessageResponse> Client::SendMessage(const base::Context& ctx,
                                                              const client::SendMessageRequest& request) {
  return askPhone<client::SendMessageResponse>(*sessionHandler_, ctx, rpc::SEND_MESSAGE, &request,
                                               /*pingIfSlow=*/true);
}

base::Result<client::GetOrCreateConversationResponse> Client::GetOrCreateConversation(
    const base::Context& ctx, const client::GetOrCreateConversationRequest& request) {
  return askPhone<client::GetOrCreateConversationResponse>(*sessionHandler_, ctx, rpc::GET_OR_CREATE_CONVERSATION,
                                                           &request, /*pingIfSlow=*/false);
}

base::Result<client::UpdateConversationResponse> Client::UpdateConversation(
    const base::Context& ctx, const client::UpdateConversationRequest& request) {
  return askPhone<client::UpdateConversationResponse>(*sessionHandler_, ctx, rpc::UPDATE_CONVERSATION, &request,
                                                      /*pingIfSlow=*/true);
}

base::Status Client::DeleteConversation(const base::Context& ctx, const std::string& conversationID,
                                        const std::string& phone) {
  client::UpdateConversationRequest request;
  request.set_action(client::DELETE);
  request.set_conversationid(conversationID);
  auto* data = request.mutable_deletedata();
  data->set_conversationid(conversationID);
  // The phone tells "no number" from an empty one, so an empty number is left out, not sent empty.
  if (!phone.empty()) data->set_phone(phone);
  auto answer = UpdateConversation(ctx, request);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

base::Result<client::SendReactionResponse> Client::SendReaction(const base::Context& ctx,
                                                                const client::SendReactionRequest& request) {
  return askPhone<client::SendReactionResponse>(*sessionHandler_, ctx, rpc::SEND_REACTION, &request,
                                                /*pingIfSlow=*/true);
}

base::Result<client::DeleteMessageResponse> Client::DeleteMessage(const base::Context& ctx,
                                                                  const std::string& messageID) {
  client::DeleteMessageRequest request;
  request.set_messageid(messageID);
  return askPhone<client::DeleteMessageResponse>(*sessionHandler_, ctx, rpc::DELETE_MESSAGE, &request,
                                                 /*pingIfSlow=*/true);
}

base::Status Client::MarkRead(const base::Context& ctx, const std::string& conversationID,
                              const std::string& messageID) {
  client::MessageReadRequest request;
  request.set_conversationid(conversationID);
  request.set_messageid(messageID);
  PhoneRequestParams params;
  params.Action = rpc::MESSAGE_READ;
  params.Payload = &request;
  // The read mark's answer carries no record worth reading; only its arrival matters.
  auto answer = sessionHandler_->sendMessageWithParams(ctx, params);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

base::Status Client::SetActiveSession(const base::Context& ctx) { return setActiveSession(*sessionHandler_, ctx); }

base::Result<client::IsBugleDefaultResponse> Client::IsBugleDefault(const base::Context& ctx) {
  return isBugleDefault(*sessionHandler_, ctx);
}

}  // namespace quolink
