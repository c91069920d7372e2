// The send commands' pieces that need no client: temporary ids, replies, the phone's verdict, groups.
#include "bridge/send.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/uuid.h"
#include "bridge/convert.h"

namespace bridge {

namespace {
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
}  // namespace

std::string makeTmpID(const std::string& clientMsgId) {
  // A usable client id is returned exactly as given, surrounding white space included; trimming
  // only decides whether it is blank.
  if (!Blank(clientMsgId)) return clientMsgId;
  std::string hex;
  // The hyphens go before the cut, so the 12 characters kept are all hex digits and the id is 16
  // characters long.
  for (char c : base::UUID::NewRandom().String()) {
    if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "tmp_" + hex.substr(0, 12);
}

std::optional<client::ReplyPayload> makeReplyPayload(const std::string& replyTo) {
  auto id = base::TrimSpace(replyTo);
  if (id.empty() || isLocalPlaceholderID(id)) return std::nullopt;
  client::ReplyPayload reply;
  reply.set_messageid(std::string(id));
  return reply;
}

settings::SIMPayload DefaultSIMPayload() {
  settings::SIMPayload sim;
  sim.set_two(2);
  sim.set_simnumber(1);
  return sim;
}

// The conversation's default outgoing id takes precedence; a participant's own id is only a
// fallback. Without a participant that is both "me" and has a SIM payload, the default SIM stays.
SendParams SendParamsFor(const conversations::Conversation* conv) {
  SendParams params;
  if (conv == nullptr) return params;
  params.participantID = conv->defaultoutgoingid();
  for (const auto& p : conv->participants()) {
    if (!p.isme() || !p.has_simpayload()) continue;
    params.sim = p.simpayload();
    if (params.participantID.empty() && p.has_id()) params.participantID = p.id().participantid();
    // The first match decides, so a later "me" entry with another SIM changes nothing.
    break;
  }
  params.forceRCS = conv->type() == conversations::ConversationType::RCS;
  return params;
}

client::SendMessageRequest newSendRequest(const std::string& threadId, const std::string& tmpId,
                                          const SendParams& params, const std::string& replyTo) {
  client::SendMessageRequest request;
  request.set_conversationid(threadId);
  *request.mutable_simpayload() = params.sim;
  request.set_tmpid(tmpId);
  request.set_forcercs(params.forceRCS);
  // The reply field stays unset for a blank or placeholder id, rather than being sent as an empty
  // reply.
  if (auto reply = makeReplyPayload(replyTo)) *request.mutable_reply() = *reply;
  auto* payload = request.mutable_messagepayload();
  // The same temporary id goes into the request and into both id fields of its payload; keep the
  // three equal.
  payload->set_tmpid(tmpId);
  payload->set_conversationid(threadId);
  payload->set_participantid(params.participantID);
  payload->set_tmpid2(tmpId);
  return request;
}

std::pair<client::SendMessageRequest, std::string> buildSendTextRequest(const std::string& threadId,
                                                                        const std::string& body,
                                                                        const std::string& clientMsgId,
                                                                        const std::string& replyTo,
                                                                        const SendParams& params) {
  std::string tmpId = makeTmpID(clientMsgId);
  client::SendMessageRequest request = newSendRequest(threadId, tmpId, params, replyTo);
  auto* payload = request.mutable_messagepayload();
  // The body is written twice, as the payload's content and as a message info entry; a change to
  // one must be made to the other.
  payload->mutable_messagepayloadcontent()->mutable_messagecontent()->set_content(body);
  payload->add_messageinfo()->mutable_messagecontent()->set_content(body);
  // The id is returned because a blank clientMsgId makes it random, and the caller could not work
  // it out again.
  return {std::move(request), std::move(tmpId)};
}

std::optional<std::string> sendResponseFailed(const client::SendMessageResponse* response) {
  // No response yields no rejection text, so an empty result does not prove that the phone
  // accepted the message.
  if (response == nullptr) return std::nullopt;
  auto status = static_cast<std::uint32_t>(response->status());
  if (status == client::SendMessageResponse::UNKNOWN || status == client::SendMessageResponse::SUCCESS) {
    return std::nullopt;
  }
  // A status number the enum has no name for is reported as its digits.
  std::string name = client::SendMessageResponse::Status_IsValid(response->status())
                         ? client::SendMessageResponse::Status_Name(response->status())
                         : std::to_string(response->status());
  return fmt::format("phone rejected message ({})", name);
}

std::vector<std::string> dedupNumbers(const std::vector<std::string>& numbers) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& entry : numbers) {
    std::string trimmed(base::TrimSpace(entry));
    if (trimmed.empty()) continue;
    std::string key;
    for (char c : trimmed) {
      if (c >= '0' && c <= '9') key.push_back(c);
    }
    // "+1 (555) 010-0123" gives 15550100123 and then 5550100123, the same key as "555-010-0123",
    // so the second of the two is dropped.
    if (key.size() == 11 && key.front() == '1') key.erase(0, 1);
    // An entry without digits is compared by its lower-cased text; otherwise all such entries
    // would share the empty key and only the first would survive.
    if (key.empty()) {
      key = trimmed;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (seen.insert(key).second) kept.push_back(std::move(trimmed));
  }
  return kept;
}

base::Result<conversations::Conversation> createGroupConversation(
    const base::Context& ctx, const GetOrCreateFn& getOrCreate,
    const std::vector<conversations::ContactNumber>& numbers, const std::string& groupName) {
  client::GetOrCreateConversationRequest request;
  for (const auto& n : numbers) *request.add_numbers() = n;
  auto name = base::TrimSpace(groupName);
  if (!name.empty()) request.set_rcsgroupname(std::string(name));
  auto response = getOrCreate(ctx, request);
  if (!response) return base::Fail(response.error());
  if (response->status() == client::GetOrCreateConversationResponse::CREATE_RCS) {
    // Setting an empty name still marks the field as present, so the second request carries a
    // group name field even when the user gave none.
    if (!request.has_rcsgroupname()) request.set_rcsgroupname("");
    request.set_creatercsgroup(true);
    // The same request is reused, so numbers and name carry over. There is one retry only: a
    // second CREATE_RCS goes on to the conversation check below.
    response = getOrCreate(ctx, request);
    if (!response) return base::Fail(response.error());
  }
  // A response can succeed as a call and still lack a usable conversation; a missing or blank id
  // becomes an error naming the status.
  if (!response->has_conversation() || Blank(response->conversation().conversationid())) {
    return base::Fail(
        base::Error::New(fmt::format("no conversation ID in response (status: {})",
                                     client::GetOrCreateConversationResponse::Status_Name(response->status()))));
  }
  return response->conversation();
}

}  // namespace bridge
