// Decoding of InCmd: the shared JSON rules (base::ObjectSchema), bound to the line protocol's keys.
#include "bridge/in_cmd.h"

#include "base/json_decode.h"

namespace bridge {

namespace {

const base::ObjectSchema<InCmd>& Schema() {
  static const base::ObjectSchema<InCmd> schema = [] {
    base::ObjectSchema<InCmd> s;
    s.Field("cmd", &InCmd::Cmd)
        .Field("count", &InCmd::Count)
        .Field("threadId", &InCmd::ThreadID)
        .Field("messageId", &InCmd::MessageID)
        .Field("replyToMessageId", &InCmd::ReplyToMessageID)
        .Field("clientMsgId", &InCmd::ClientMsgID)
        .Field("number", &InCmd::Number)
        .Field("numbers", &InCmd::Numbers)
        .Field("groupName", &InCmd::GroupName)
        .Field("body", &InCmd::Body)
        .Field("path", &InCmd::Path)
        .Field("fileName", &InCmd::FileName)
        .Field("mime", &InCmd::Mime)
        .Field("caption", &InCmd::Caption)
        .Field("emoji", &InCmd::Emoji)
        .Field("remove", &InCmd::Remove)
        .Field("partId", &InCmd::PartID)
        .Field("mediaId", &InCmd::MediaID)
        .Field("keyB64", &InCmd::KeyB64)
        .Field("cookies", &InCmd::Cookies)
        .Field("session", &InCmd::Session);
    return s;
  }();
  return schema;
}

}  // namespace

base::Status DecodeInCmd(std::string_view line, InCmd& cmd) { return Schema().Decode(line, cmd); }

}  // namespace bridge
