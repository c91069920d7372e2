// The pieces of the send commands that need no client: temporary ids, reply payloads, the phone's
// verdict on a send, recipient lists and the group-creation exchange.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quoproto/client.pb.h"
#include "quoproto/conversations.pb.h"
#include "quoproto/settings.pb.h"

namespace bridge {

inline constexpr std::int64_t kNewConversationListingCount = 60;

// The client message id when it is not blank, else "tmp_" and 12 hex digits of a fresh random UUID.
std::string makeTmpID(const std::string& clientMsgId);

// None for a blank or placeholder id.
std::optional<client::ReplyPayload> makeReplyPayload(const std::string& replyTo);

// SIM payload 2/1: what a conversation the bridge has not seen yet is sent with.
settings::SIMPayload DefaultSIMPayload();

struct SendParams {
  settings::SIMPayload sim = DefaultSIMPayload();
  std::string participantID;
  bool forceRCS = false;
};
// What a send into `conv` carries; `conv` null: the defaults.
SendParams SendParamsFor(const conversations::Conversation* conv);

// A request into threadId without its message parts: ids, SIM, RCS flag, reply.
client::SendMessageRequest newSendRequest(const std::string& threadId, const std::string& tmpId,
                                          const SendParams& params, const std::string& replyTo);

// The text request and its temporary id.
std::pair<client::SendMessageRequest, std::string> buildSendTextRequest(const std::string& threadId,
                                                                        const std::string& body,
                                                                        const std::string& clientMsgId,
                                                                        const std::string& replyTo,
                                                                        const SendParams& params);

// The rejection text when the phone answered with a status other than UNKNOWN or SUCCESS.
std::optional<std::string> sendResponseFailed(const client::SendMessageResponse* response);

// Distinct numbers, first spelling kept: digits compared, a leading 1 of an 11-digit number ignored.
std::vector<std::string> dedupNumbers(const std::vector<std::string>& numbers);

using GetOrCreateFn = std::function<base::Result<client::GetOrCreateConversationResponse>(
    const base::Context&, const client::GetOrCreateConversationRequest&)>;

// Gets or creates the group, asking again with createRCSGroup when the phone answers CREATE_RCS.
[[nodiscard]] base::Result<conversations::Conversation> createGroupConversation(
    const base::Context& ctx, const GetOrCreateFn& getOrCreate,
    const std::vector<conversations::ContactNumber>& numbers, const std::string& groupName);

}  // namespace bridge
