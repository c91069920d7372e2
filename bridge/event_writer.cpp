// The event writers: JSON documents encoded and written whole, the frequent error line by hand.
#include "bridge/event_writer.h"

#include "base/json_write.h"

namespace bridge {

void EventWriter::emit(const OutEvent& event) {
  std::lock_guard lock(mu_);
  auto line = base::MarshalJSON(event);
  if (!line) {
    logger_.Error().Err(line.error()).Msg("failed to marshal outgoing event");
    return;
  }
  // Body and line end in one write, unbuffered, so each event reaches the parent at once and whole.
  (void)out_->Write({*line, "\n"});
}

void EventWriter::emitState(BridgeState state, std::string_view message) {
  emit({{"event", "state"}, {"state", StateName(state)}, {"message", message}});
}

// Error events are the most frequent answer: written straight into a reused buffer, the same bytes
// as emit() would write for the document (keys in byte order, strings escaped by the same writer).
void EventWriter::emitError(std::string_view message, const InCmd& cmd) {
  thread_local std::string line;
  line.clear();
  auto member = [](std::string_view key, std::string_view value) {
    line.append(key);
    base::AppendJSONString(line, value);
  };
  line.push_back('{');
  if (!cmd.ClientMsgID.empty()) {
    member(R"("clientMsgId":)", cmd.ClientMsgID);
    line.push_back(',');
  }
  if (!cmd.Cmd.empty()) {
    member(R"("cmd":)", cmd.Cmd);
    line.push_back(',');
  }
  line.append(R"("event":"error",)");
  member(R"("message":)", message);
  if (!cmd.PartID.empty()) member(R"(,"partId":)", cmd.PartID);
  if (!cmd.ThreadID.empty()) member(R"(,"threadId":)", cmd.ThreadID);
  line.append("}\n");
  std::lock_guard lock(mu_);
  (void)out_->Write({line});
}

// The other writers fill the object key by key: cheaper than nlohmann's initializer lists, which
// build a temporary array per key.
void EventWriter::emitSendFailed(std::string_view threadId, std::string_view clientMsgId, std::string_view message) {
  OutEvent ev = OutEvent::object();
  ev["event"] = "send_failed";
  ev["message"] = message;
  if (!threadId.empty()) ev["threadId"] = threadId;
  if (!clientMsgId.empty()) ev["clientMsgId"] = clientMsgId;
  emit(ev);
}

void EventWriter::emitMediaLine(std::string_view line) {
  std::lock_guard lock(mu_);
  (void)out_->Write({line});
}

void EventWriter::emitMediaError(std::string_view partId, std::string_view message) {
  OutEvent ev = OutEvent::object();
  ev["event"] = "media_error";
  ev["message"] = message;
  if (!partId.empty()) ev["partId"] = partId;
  emit(ev);
}

}  // namespace bridge
