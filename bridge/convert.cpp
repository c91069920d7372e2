// Conversion of wire conversations and messages into the line protocol's thread and message objects.
#include "bridge/convert.h"

#include <algorithm>

#include "base/base64.h"
#include "base/utf8.h"
#include "quolink/media/media_types.h"
#include "quoproto/record_ids.h"

namespace bridge {

// The unit is told from the size alone. 1'700'000'000 is taken as seconds and multiplied,
// 1'700'000'000'000'000 as microseconds and divided, and both give 1'700'000'000'000. Values in
// between, zero and negative numbers pass unchanged.
std::int64_t normMs(std::int64_t v) {
  constexpr std::int64_t kMicrosFrom = 10'000'000'000'000;  // above: microseconds
  constexpr std::int64_t kSecondsUpTo = 9'999'999'999;      // 1 to this: seconds
  if (v > kMicrosFrom) return v / 1000;
  if (v >= 1 && v <= kSecondsUpTo) return v * 1000;
  return v;
}

bool isLocalPlaceholderID(std::string_view id) { return base::TrimSpace(id).starts_with("local-"); }

// Each candidate is trimmed before the test, so a name made of spaces falls through to the next
// one. Null gives an empty label.
std::string participantLabel(const conversations::Participant* p) {
  if (p == nullptr) return {};
  for (std::string_view candidate :
       {std::string_view(p->fullname()), std::string_view(p->firstname()), std::string_view(p->formattednumber())}) {
    auto trimmed = base::TrimSpace(candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (p->has_id()) return std::string(base::TrimSpace(p->id().number()));
  return {};
}

nlohmann::json convertConversation(const conversations::Conversation& c) {
  nlohmann::json addresses = nlohmann::json::array();
  for (const auto& p : c.participants()) {
    // The user's own entry is left out, so the addresses are those of the other side only.
    if (p.isme()) continue;
    std::string number = p.has_id() && !p.id().number().empty() ? p.id().number() : p.formattednumber();
    if (number.empty()) continue;
    addresses.push_back(std::move(number));
  }
  nlohmann::json thread = nlohmann::json::object();
  thread["threadId"] = c.conversationid();
  thread["name"] = c.name();
  // Must come before the next line, which moves the array away.
  thread["address"] = addresses.empty() ? std::string() : addresses.front().get<std::string>();
  thread["addresses"] = std::move(addresses);
  thread["isRcs"] = c.type() == conversations::ConversationType::RCS;
  thread["isGroup"] = c.isgroupchat();
  // The record carries only an unread flag, so this is 1 or 0 and not a real count.
  thread["unreadCount"] = c.unread() ? 1 : 0;
  thread["lastDateMs"] = normMs(c.lastmessagetimestamp());
  bool hasSnippet = c.has_latestmessage() && !c.latestmessage().displaycontent().empty();
  // The placeholder also stands in when the conversation has no latest message at all.
  thread["snippet"] = hasSnippet ? c.latestmessage().displaycontent() : std::string("[Attachment]");
  return thread;
}

namespace {

namespace cv = conversations;

// Tombstones and the other entries from here on are no message.
constexpr int kFirstSystemStatus = cv::TOMBSTONE_PARTICIPANT_JOINED;

// Statuses below the first incoming one are those of messages this account sent.
bool isOutgoingStatus(int s) { return s >= cv::OUTGOING_COMPLETE && s < cv::INCOMING_COMPLETE; }

// A message without a status gives 0, which lies outside the outgoing range and is named "sent".
int statusOf(const conversations::Message& m) {
  return m.has_messagestatus() ? static_cast<int>(m.messagestatus().status()) : 0;
}

// The declared type wins, then the table entry for the media format, then the generic binary type,
// so the result is not empty.
std::string mimeOf(const conversations::MediaContent& media) {
  std::string mime(base::TrimSpace(media.mimetype()));
  if (!mime.empty()) return mime;
  const auto& formats = quolink::media::formatMediaTypes();
  if (auto it = formats.find(media.format()); it != formats.end() && !it->second.Format.empty()) {
    return it->second.Format;
  }
  return "application/octet-stream";
}

// Falls back to the thumbnail when there is no full media id. One flag picks both id and key, so a
// key is not paired with the other file's id. An entry with a name but no id is kept with an empty
// mediaId.
std::optional<nlohmann::json> attachmentOf(const conversations::Message& m, const conversations::MediaContent& media,
                                           int index) {
  const bool useThumbnail = media.mediaid().empty();
  const std::string& mediaID = useThumbnail ? media.thumbnailmediaid() : media.mediaid();
  const std::string& key = useThumbnail ? media.thumbnaildecryptionkey() : media.decryptionkey();
  if (mediaID.empty() && media.medianame().empty()) return std::nullopt;
  return nlohmann::json{{"partId", "gm_" + m.messageid() + "_" + std::to_string(index)},
                        {"mediaId", mediaID},
                        {"keyB64", base::Base64Encode(std::string_view(key))},
                        {"mime", mimeOf(media)},
                        {"name", media.medianame()},
                        {"sizeBytes", media.size()}};
}

}  // namespace

bool isDeletedMessageStatus(int status) {
  return status == cv::OUTGOING_DELETED || status == cv::INCOMING_DELETED || status == cv::MESSAGE_DELETED;
}

std::string_view messageStatusName(int status) {
  switch (status) {
    case cv::OUTGOING_DELIVERED: return "delivered";
    case cv::OUTGOING_DISPLAYED: return "read";
    case cv::OUTGOING_YET_TO_SEND:
    case cv::OUTGOING_SENDING:
    case cv::OUTGOING_RESENDING:
    case cv::OUTGOING_AWAITING_RETRY:
    case cv::OUTGOING_SEND_AFTER_PROCESSING:
    case cv::OUTGOING_VALIDATING: return "sending";
    case cv::OUTGOING_FAILED_GENERIC:
    case cv::OUTGOING_FAILED_EMERGENCY_NUMBER:
    case cv::OUTGOING_CANCELED:
    case cv::OUTGOING_FAILED_TOO_LARGE:
    case cv::OUTGOING_FAILED_RECIPIENT_LOST_RCS:
    case cv::OUTGOING_FAILED_NO_RETRY_NO_FALLBACK:
    case cv::OUTGOING_FAILED_RECIPIENT_DID_NOT_DECRYPT:
    case cv::OUTGOING_FAILED_RECIPIENT_LOST_ENCRYPTION:
    case cv::OUTGOING_FAILED_RECIPIENT_DID_NOT_DECRYPT_NO_MORE_RETRY:
    case cv::OUTGOING_FAILED_RECIPIENT_NEGATIVE_DELIVERY:
    case cv::OUTGOING_RESTRICTED:
    case cv::OUTGOING_FAILED_TO_ENCRYPT: return "failed";
    default: return "sent";
  }
}

bool isSkippedMessageStatus(const conversations::Message& m) {
  const int s = statusOf(m);
  if (s >= kFirstSystemStatus) return true;
  if (m.has_messagestatus() && isDeletedMessageStatus(s)) return true;
  return s == cv::OUTGOING_DRAFT || s == cv::OUTGOING_SCHEDULED;
}

SenderView senderView(const conversations::Message& m, const conversations::Conversation* cached) {
  const int s = statusOf(m);
  const bool outgoing = isOutgoingStatus(s);
  SenderView view;
  if (!outgoing) view.label = participantLabel(m.has_senderparticipant() ? &m.senderparticipant() : nullptr);
  if (cached == nullptr) return view;
  if (!cached->defaultoutgoingid().empty()) view.me.insert(cached->defaultoutgoingid());
  for (const auto& p : cached->participants()) {
    if (p.isme() && !p.id().participantid().empty()) view.me.insert(p.id().participantid());
  }
  if (!outgoing && view.label.empty()) {
    for (const auto& p : cached->participants()) {
      if (p.id().participantid().empty() || p.id().participantid() != m.participantid()) continue;
      view.label = participantLabel(&p);
      if (!view.label.empty()) break;
    }
  }
  return view;
}

std::optional<nlohmann::json> convertMessage(const conversations::Message& m, const SenderView& view) {
  if (isSkippedMessageStatus(m)) return std::nullopt;
  const int s = statusOf(m);
  const bool outgoing = isOutgoingStatus(s);
  const std::string_view status = messageStatusName(s);

  std::string body;
  bool anyText = false;
  nlohmann::json attachments = nlohmann::json::array();
  for (int i = 0; i < m.messageinfo_size(); ++i) {
    const auto& info = m.messageinfo(i);
    if (info.has_messagecontent() && !info.messagecontent().content().empty()) {
      if (anyText) body += '\n';
      body += info.messagecontent().content();
      anyText = true;
    } else if (info.has_mediacontent()) {
      if (auto attachment = attachmentOf(m, info.mediacontent(), i)) attachments.push_back(std::move(*attachment));
    }
  }
  if (body.empty() && attachments.empty()) return std::nullopt;

  nlohmann::json reactions = nlohmann::json::array();
  for (const auto& entry : m.reactions()) {
    if (!entry.has_data() || entry.data().unicode().empty()) continue;
    const bool mine = std::any_of(entry.participantids().begin(), entry.participantids().end(),
                                  [&](const std::string& id) { return view.me.contains(id); });
    reactions.push_back({{"emoji", entry.data().unicode()},
                         {"count", std::max(entry.participantids_size(), 1)},
                         {"reactedByMe", mine}});
  }

  nlohmann::json out = nlohmann::json::object();
  out["id"] = quolink::quoproto::MessageIDOf(m);
  out["tmpId"] = m.tmpid();
  out["sender"] = outgoing ? std::string() : view.label;
  out["body"] = std::move(body);
  out["dateMs"] = normMs(m.timestamp());
  out["outgoing"] = outgoing;
  out["read"] = status == "read";
  out["status"] = status;
  out["reactions"] = std::move(reactions);
  out["attachments"] = std::move(attachments);
  if (m.has_replymessage()) {
    auto reply = base::TrimSpace(m.replymessage().messageid());
    if (!reply.empty()) out["replyToMessageId"] = std::string(reply);
  }
  return out;
}

}  // namespace bridge
