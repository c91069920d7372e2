// Bridge: start-up, the queue and its one worker, dispatch, and the event writers.
#include "bridge/bridge.h"

#include "base/base64.h"
#include "base/json_write.h"

namespace bridge {

Bridge::Bridge(BridgeOptions options, base::Logger logger, std::unique_ptr<Output> output, base::Clock& clock)
    : sessionPath(options.sessionIPC ? std::string() : std::move(options.sessionPath)),
      sessionIPC(options.sessionIPC),
      logger_(std::move(logger)),
      baseCtx(base::Context::Background(clock)),
      out(std::move(output)),
      clock_(clock),
      beforeCommand_(std::move(options.beforeCommand)) {}

Bridge::~Bridge() {
  if (worker_.joinable()) shutdown();
}

void Bridge::start() {
  worker_ = std::thread([this] { worker(); });
  if (sessionIPC) return;  // the parent sends "load_session"
  if (!loadSessionAuth()) {
    emitState("unpaired", "Scan QR code to enable Google Messages RCS");
    return;
  }
  emitState("connecting", "Connecting to Google Messages RCS…");
  InCmd autoConnect;
  autoConnect.Cmd = "_auto_connect";
  enqueue(std::move(autoConnect));
}

void Bridge::shutdown() {
  std::vector<base::Timer> timers;
  {
    std::lock_guard lock(tasksMu_);
    shuttingDown_ = true;
    timers.swap(listingTimers_);
  }
  for (auto& t : timers) t.Stop();  // no listing is queued once input has ended
  cmdCh.Close();
  if (worker_.joinable()) worker_.join();
  disconnectAll();  // also cancels a running Google-account pairing
  std::vector<PairingTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(pairingTasks_);
  }
  for (auto& t : tasks) t.thread.join();
  reapRetired();
}

void Bridge::enqueue(InCmd cmd) { enqueueAll({&cmd, 1}); }

void Bridge::enqueueAll(std::span<InCmd> cmds) {
  const std::size_t taken = cmdCh.TryPushAll(cmds);
  refuseBusy(cmds.subspan(taken));
}

void Bridge::enqueueBatch(std::vector<InCmd>& cmds) {
  cmdCh.PushBatch(cmds);
  refuseBusy(cmds);
  cmds.clear();
}

void Bridge::refuseBusy(std::span<const InCmd> cmds) {
  for (const auto& cmd : cmds) {
    logger_.Warn().Str("cmd", cmd.Cmd).Msg("RCS command queue full; dropping command");
    emit({{"event", "error"},
          {"cmd", cmd.Cmd},
          {"threadId", cmd.ThreadID},
          {"clientMsgId", cmd.ClientMsgID},
          {"partId", cmd.PartID},
          {"message", "RCS bridge is busy — please retry"}});
  }
}

void Bridge::worker() {
  std::vector<InCmd> batch;
  while (cmdCh.PopAll(batch)) {
    for (const auto& cmd : batch) {
      cmdCh.Started();
      if (beforeCommand_) beforeCommand_(cmd);
      handleCommand(cmd);
    }
  }
}

void Bridge::handleCommand(const InCmd& cmd) {
  reapRetired();
  CommandContext ctx(baseCtx, kCommandDeadline);
  const auto& table = handlers();
  auto it = table.find(cmd.Cmd);
  if (it == table.end()) return;  // unknown commands are ignored without a trace
  (this->*(it->second))(ctx, cmd);
}

const std::map<std::string, Bridge::Handler, std::less<>>& Bridge::handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"list_conversations", &Bridge::handleListConversations},
      {"fetch_messages", &Bridge::handleFetchMessages},
      {"mark_read", &Bridge::handleMarkRead},
      {"react", &Bridge::handleReact},
      {"delete_message", &Bridge::handleDeleteMessage},
      {"delete_conversation", &Bridge::handleDeleteConversation},
      {"send_text", &Bridge::handleSendText},
      {"send_attachment", &Bridge::handleSendAttachment},
      {"send_image", &Bridge::handleSendAttachment},
      {"send_new_text", &Bridge::handleSendNewText},
      {"send_new_attachment", &Bridge::handleSendNewAttachment},
      {"send_new_image", &Bridge::handleSendNewAttachment},
      {"create_group", &Bridge::handleCreateGroup},
      {"download_media", &Bridge::handleDownloadMedia},
      {"start_qr_pairing", &Bridge::handleStartQRPairing},
      {"start_gaia_pairing", &Bridge::handleStartGaiaPairing},
      {"take_over", &Bridge::handleTakeOver},
      {"unpair", &Bridge::handleUnpair},
      {"load_session", &Bridge::handleLoadSession},
      {"_auto_connect", &Bridge::handleAutoConnect},
  };
  return table;
}

void Bridge::emit(const OutEvent& event) {
  std::lock_guard lock(outMu);
  auto line = base::MarshalJSON(event);
  if (!line) {
    logger_.Error().Err(line.error()).Msg("failed to marshal outgoing event");
    return;
  }
  // Body and line end in one write, unbuffered, so each event reaches the parent at once and whole.
  (void)out->Write({*line, "\n"});
}

// Error events are the most frequent answer: written straight into a reused buffer, the same bytes
// as emit() would write for the document (keys in byte order, strings escaped by the same writer).
void Bridge::emitError(std::string_view message, const InCmd& cmd) {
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
  std::lock_guard lock(outMu);
  (void)out->Write({line});
}

// The other writers fill the object key by key: cheaper than nlohmann's initializer lists, which
// build a temporary array per key.
void Bridge::emitSendFailed(std::string_view threadId, std::string_view clientMsgId, std::string_view message) {
  OutEvent ev = OutEvent::object();
  ev["event"] = "send_failed";
  ev["message"] = message;
  if (!threadId.empty()) ev["threadId"] = threadId;
  if (!clientMsgId.empty()) ev["clientMsgId"] = clientMsgId;
  emit(ev);
}

void Bridge::emitMediaLine(std::string_view line) {
  std::lock_guard lock(outMu);
  (void)out->Write({line});
}

void Bridge::emitMediaError(std::string_view partId, std::string_view message) {
  OutEvent ev = OutEvent::object();
  ev["event"] = "media_error";
  ev["message"] = message;
  if (!partId.empty()) ev["partId"] = partId;
  emit(ev);
}

bool Bridge::isReady(const ClientSlot& slot) { return slot.client && !slot.pairing && slot.client->IsLoggedIn(); }

std::shared_ptr<quolink::Client> Bridge::clientReady() {
  ClientSlot current;
  {
    std::lock_guard lock(mu);
    current.client = client;
    current.pairing = pairing_;
  }
  if (isReady(current)) return current.client;
  return nullptr;
}

}  // namespace bridge
