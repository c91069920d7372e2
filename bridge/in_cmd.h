// InCmd, one command line of the parent, and its decoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bridge {

// Every field is optional; a missing one stays empty.
struct InCmd {
  std::string Cmd;
  std::int64_t Count = 0;
  std::string ThreadID;
  std::string MessageID;
  std::string ReplyToMessageID;
  std::string ClientMsgID;
  std::string Number;
  std::vector<std::string> Numbers;
  std::string GroupName;
  std::string Body;
  std::string Path;
  std::string FileName;
  std::string Mime;
  std::string Caption;
  std::string Emoji;
  bool Remove = false;
  std::string PartID;
  std::string MediaID;
  std::string KeyB64;
  std::map<std::string, std::string> Cookies;
  std::string Session;
};

// Decodes one trimmed input line into `cmd`, a record new for this line (fields it already holds are
// not cleared). The error's message is the fault's description, as it follows "invalid json: " in
// the error event; `cmd` is then part-filled and is to be dropped.
[[nodiscard]] base::Status DecodeInCmd(std::string_view line, InCmd& cmd);

}  // namespace bridge
