// Decoding of InCmd: the shared JSON rules, bound to the line protocol's keys.
#include "bridge/in_cmd.h"

#include "base/json_decode.h"

namespace bridge {

base::Status DecodeInCmd(std::string_view line, InCmd& cmd) {
  base::ObjectDecoder d;
  d.Field("cmd", &cmd.Cmd)
      .Field("count", &cmd.Count)
      .Field("threadId", &cmd.ThreadID)
      .Field("messageId", &cmd.MessageID)
      .Field("replyToMessageId", &cmd.ReplyToMessageID)
      .Field("clientMsgId", &cmd.ClientMsgID)
      .Field("number", &cmd.Number)
      .Field("numbers", &cmd.Numbers)
      .Field("groupName", &cmd.GroupName)
      .Field("body", &cmd.Body)
      .Field("path", &cmd.Path)
      .Field("fileName", &cmd.FileName)
      .Field("mime", &cmd.Mime)
      .Field("caption", &cmd.Caption)
      .Field("emoji", &cmd.Emoji)
      .Field("remove", &cmd.Remove)
      .Field("partId", &cmd.PartID)
      .Field("mediaId", &cmd.MediaID)
      .Field("keyB64", &cmd.KeyB64)
      .Field("cookies", &cmd.Cookies)
      .Field("session", &cmd.Session);
  return d.Decode(line);
}

}  // namespace bridge
