// Handlers of the send commands and of media download.
//
// Sends report through emitSendFailed with the command's threadId and clientMsgId (the new
// conversation's id once one exists), downloads through emitMediaError with its partId. The
// readiness test comes before any field check. All client calls of one command share its deadline.
#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "bridge/attachments.h"
#include "bridge/bridge.h"
#include "bridge/convert.h"
#include "bridge/media_file.h"
#include "bridge/media_line.h"
#include "bridge/send.h"

namespace bridge {

namespace {

// Both ways of downloading answer an oversized file alike.
constexpr std::string_view kAttachmentTooLarge = "Attachment exceeds 20 MB limit";
// Serves as a test only: text that passes is sent as it came, with its outer spaces.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
// A view without ownership: the string must stay alive and unchanged as long as the span is in
// use.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

SendParams Bridge::convSendParams(const std::string& threadId) {
  return conversations_.with(threadId, [](const conversations::Conversation* conv) { return SendParamsFor(conv); });
}

// Ends a send with exactly one event. There are two ways to fail: the call itself gives an error,
// or it succeeds and the response carries a rejection. Both become send_failed reports with the
// same prefix, and only a response that passes both tests gives "sent".
void Bridge::reportSend(std::string_view prefix, const std::string& threadId, const std::string& clientMsgId,
                        const std::string& tmpId, const base::Result<client::SendMessageResponse>& response) {
  if (!response) return emitSendFailed(threadId, clientMsgId, std::string(prefix) + response.error().message());
  if (auto rejected = sendResponseFailed(&*response)) {
    return emitSendFailed(threadId, clientMsgId, std::string(prefix) + *rejected);
  }
  emit({{"event", "sent"}, {"threadId", threadId}, {"clientMsgId", clientMsgId}, {"tmpId", tmpId}});
}

// The tmpId that goes into the request is also handed to reportSend, so the "sent" event names the
// same id the phone was given.
void Bridge::sendText(const base::Context& ctx, quolink::Client& c, const std::string& threadId,
                      const std::string& body, const std::string& clientMsgId, const std::string& replyTo) {
  auto [request, tmpId] = buildSendTextRequest(threadId, body, clientMsgId, replyTo, convSendParams(threadId));
  reportSend("send_text: ", threadId, clientMsgId, tmpId, c.SendMessage(ctx, request));
}

// Reads the file before any client call, so an unreadable or oversized file costs no upload.
void Bridge::sendAttachment(const base::Context& ctx, quolink::Client& c, const InCmd& cmd) {
  auto bytes = readAttachmentFile(cmd.Path, kAttachmentLimit);
  if (!bytes) {
    emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, bytes.error().message());
    return;
  }
  sendAttachmentData(ctx, c, cmd.ThreadID, cmd.Path, *bytes, cmd.FileName, cmd.Mime, cmd.Caption, cmd.ClientMsgID,
                     cmd.ReplyToMessageID);
}

// Takes bytes already read, not just a path, so that the handlers that create a conversation can
// read the file first. The upload comes before the message because the message carries the media
// content that the upload returns; if the upload fails, no message is sent.
void Bridge::sendAttachmentData(const base::Context& ctx, quolink::Client& c, const std::string& threadId,
                                const std::string& path, const std::string& bytes, const std::string& fileName,
                                const std::string& mime, const std::string& caption, const std::string& clientMsgId,
                                const std::string& replyTo) {
  // Trimmed twice: once around the whole name, and once more because a space can follow the last
  // slash, as in "dir/ a.png". A result that names no file is replaced by the name from the path.
  std::string displayName(base::TrimSpace(BaseName(base::TrimSpace(fileName))));
  if (displayName.empty() || displayName == "." || displayName == ".." || displayName == "/") {
    displayName = BaseName(path);
  }
  std::string mimeType = detectAttachmentMime(displayName, mime, AsBytes(bytes));
  // The display name may say nothing about the type while the path does: for "photo" stored at
  // "/tmp/x.png" the second try has an extension to work with. If that fails too, the generic type
  // stays.
  if (mimeType == kOctetStream) mimeType = detectAttachmentMime(path, mime, AsBytes(bytes));

  auto media = c.UploadMedia(ctx, AsBytes(bytes), displayName, mimeType);
  if (!media) {
    emitSendFailed(threadId, clientMsgId, "upload media: " + media.error().message());
    return;
  }
  const std::string tmpId = makeTmpID(clientMsgId);
  client::SendMessageRequest request = newSendRequest(threadId, tmpId, convSendParams(threadId), replyTo);
  // The file first, then the caption when there is one.
  auto* payload = request.mutable_messagepayload();
  *payload->add_messageinfo()->mutable_mediacontent() = std::move(*media);
  if (!Blank(caption)) payload->add_messageinfo()->mutable_messagecontent()->set_content(caption);
  reportSend("send_attachment: ", threadId, clientMsgId, tmpId, c.SendMessage(ctx, request));
}

void Bridge::announceNewConversation(const conversations::Conversation& conv, const InCmd& cmd) {
  conversations_.put(conv);
  emit({{"event", "conversation_updated"},
        {"thread", convertConversation(conv)},
        {"select", true},
        {"fromThreadId", cmd.ThreadID}});
}

// An empty result means the failure has already been reported, so callers just return; a second
// report would give the parent two events for one send. On success the conversation has also been
// announced.
std::optional<conversations::Conversation> Bridge::newConversation(const base::Context& ctx, quolink::Client& c,
                                                                   const InCmd& cmd, const std::string& number) {
  client::GetOrCreateConversationRequest request;
  auto* contact = request.add_numbers();
  contact->set_mysteriousint(7);
  contact->set_number(number);
  contact->set_number2(number);
  auto response = c.GetOrCreateConversation(ctx, request);
  if (!response) {
    emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "new conversation failed: " + response.error().message());
    return std::nullopt;
  }
  if (!response->has_conversation()) {
    // The phone gave neither an error nor a conversation: say what it answered.
    emitSendFailed(cmd.ThreadID, cmd.ClientMsgID,
                   "new conversation failed: no conversation in response (status: " +
                       client::GetOrCreateConversationResponse::Status_Name(response->status()) + ")");
    return std::nullopt;
  }
  announceNewConversation(response->conversation(), cmd);
  return response->conversation();
}

void Bridge::handleSendText(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
  if (cmd.ThreadID.empty() || isLocalPlaceholderID(cmd.ThreadID)) {
    return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "Cannot send to unsynced placeholder conversation");
  }
  if (Blank(cmd.Body)) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "Message body is empty");
  sendText(ctx, *c, cmd.ThreadID, cmd.Body, cmd.ClientMsgID, cmd.ReplyToMessageID);
}

void Bridge::handleSendAttachment(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
  if (cmd.ThreadID.empty() || isLocalPlaceholderID(cmd.ThreadID) || Blank(cmd.Path)) {
    return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "Invalid thread or attachment path");
  }
  sendAttachment(ctx, *c, cmd);
}

void Bridge::handleSendNewText(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
  std::string number(base::TrimSpace(cmd.Number));
  if (number.empty() || Blank(cmd.Body)) {
    return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "Recipient number or message body is empty");
  }
  auto conv = newConversation(ctx, *c, cmd, number);
  if (!conv) return;
  sendText(ctx, *c, conv->conversationid(), cmd.Body, cmd.ClientMsgID, "");
  syncConversations(ctx, *c, kNewConversationListingCount);
}

void Bridge::handleSendNewAttachment(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
  std::string number(base::TrimSpace(cmd.Number));
  if (number.empty() || Blank(cmd.Path)) {
    return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "Recipient number or attachment path is empty");
  }
  auto bytes = readAttachmentFile(cmd.Path, kAttachmentLimit);
  if (!bytes) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, bytes.error().message());
  auto conv = newConversation(ctx, *c, cmd, number);
  if (!conv) return;
  sendAttachmentData(ctx, *c, conv->conversationid(), cmd.Path, *bytes, cmd.FileName, cmd.Mime, cmd.Caption,
                     cmd.ClientMsgID, "");
  syncConversations(ctx, *c, kNewConversationListingCount);
}

void Bridge::handleCreateGroup(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
  auto numbers = dedupNumbers(cmd.Numbers);
  if (numbers.size() < 2) {
    return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "Group conversation requires at least 2 distinct recipients");
  }
  std::optional<std::string> bytes;
  if (!Blank(cmd.Path)) {
    auto read = readAttachmentFile(cmd.Path, kAttachmentLimit);
    if (!read) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, read.error().message());
    bytes = std::move(*read);
  }
  std::vector<conversations::ContactNumber> contacts;
  for (const auto& n : numbers) {
    conversations::ContactNumber contact;
    contact.set_mysteriousint(2);
    contact.set_number(n);
    contact.set_number2(n);
    contacts.push_back(std::move(contact));
  }
  auto getOrCreate = [&c](const base::Context& callCtx, const client::GetOrCreateConversationRequest& request) {
    return c->GetOrCreateConversation(callCtx, request);
  };
  auto conv = createGroupConversation(ctx, getOrCreate, contacts, std::string(base::TrimSpace(cmd.GroupName)));
  if (!conv) return emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, "create_group failed: " + conv.error().message());
  announceNewConversation(*conv, cmd);
  if (bytes) {
    const std::string& caption = Blank(cmd.Caption) ? cmd.Body : cmd.Caption;
    sendAttachmentData(ctx, *c, conv->conversationid(), cmd.Path, *bytes, cmd.FileName, cmd.Mime, caption,
                       cmd.ClientMsgID, "");
  } else if (!Blank(cmd.Body)) {
    sendText(ctx, *c, conv->conversationid(), cmd.Body, cmd.ClientMsgID, "");
  }
  syncConversations(ctx, *c, kNewConversationListingCount);
}

void Bridge::handleDownloadMedia(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) return emitMediaError(cmd.PartID, kNotConnected);
  if (cmd.MediaID.empty()) return emitMediaError(cmd.PartID, "missing mediaId");
  auto key = base::Base64Decode(cmd.KeyB64);
  if (!key) return emitMediaError(cmd.PartID, "bad media key: " + key.error().message());
  if (!cmd.Path.empty()) return downloadMediaToFile(ctx, *c, cmd, *key);
  auto stream = c->DownloadMedia(ctx, cmd.MediaID, *key);
  if (!stream) return emitMediaError(cmd.PartID, "download_media: " + stream.error().message());
  // Read to the end, at most the limit (a chunk past it is the most that is decrypted): the stream
  // reports a cut or tampered body only there, so nothing is sent before the whole file verified.
  MediaLineSink line(kAttachmentLimit);
  auto wrote = (*stream)->WriteTo(line);

  (void)(*stream)->Close();
  if (!wrote && line.OverLimit()) return emitMediaError(cmd.PartID, kAttachmentTooLarge);
  if (!wrote) return emitMediaError(cmd.PartID, "read media: " + wrote.error().message());
  auto id = base::MarshalJSON(OutEvent(cmd.PartID));
  if (!id) return logger().Error().Err(id.error()).Msg("failed to marshal outgoing event");
  emitMediaLine(line.Finish(*id));
}

void Bridge::downloadMediaToFile(CommandContext& ctx, quolink::Client& c, const InCmd& cmd, const base::Bytes& key) {
  // The file is made before the download starts: a path that cannot take it costs no request.
  auto file = DownloadFile::Create(cmd.Path, kAttachmentLimit);
  if (!file) return emitMediaError(cmd.PartID, "write media: " + file.error().message());
  // The temporary file goes before the answer does: the parent may look at the directory at once.
  auto fail = [&](const std::string& message) {
    file->reset();
    emitMediaError(cmd.PartID, message);
  };
  auto stream = c.DownloadMedia(ctx, cmd.MediaID, key);
  if (!stream) return fail("download_media: " + stream.error().message());
  auto wrote = (*stream)->WriteTo(**file);
  (void)(*stream)->Close();
  if (!wrote && (*file)->OverLimit()) return fail(std::string(kAttachmentTooLarge));
  if (!wrote) return fail("read media: " + wrote.error().message());
  if (auto st = (*file)->Commit(); !st) return fail("write media: " + st.error().message());
  OutEvent ev = OutEvent::object();
  ev["event"] = "media";
  ev["partId"] = cmd.PartID;
  ev["path"] = cmd.Path;
  emit(ev);
}

}  // namespace bridge
