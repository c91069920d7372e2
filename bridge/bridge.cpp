// Bridge: wiring the parts, start-up, shutdown and the table of command handlers.
#include "bridge/bridge.h"

namespace bridge {

Bridge::Bridge(BridgeOptions options, base::Logger logger, std::unique_ptr<Output> output, base::Clock& clock)
    : logger_(std::move(logger)),
      clock_(clock),
      root_(base::Context::Background(clock)),
      out_(std::move(output), logger_),
      session_(std::move(options.sessionPath), options.sessionIPC, logger_, slot_, out_),
      pairing_(clock),
      commands_(handlerTable(), root_, out_, logger_,
                CommandPathHooks{[this] { reap(); }, std::move(options.beforeCommand)}) {}

Bridge::~Bridge() {
  if (started_) shutdown();
}

void Bridge::start() {
  started_ = true;
  commands_.start();
  if (session_.ipc()) return;  // the parent sends "load_session"
  if (!session_.load()) {
    emitState(BridgeState::kUnpaired, kScanToEnable);
    return;
  }
  emitState(BridgeState::kConnecting, kConnecting);
  InCmd autoConnect;
  autoConnect.Cmd = "_auto_connect";
  enqueue(std::move(autoConnect));
}

void Bridge::shutdown() {
  started_ = false;
  pairing_.stopTimers();  // no listing is queued once input has ended
  commands_.stop();
  disconnectAll();  // also cancels a running Google-account pairing
  pairing_.shutdown();
  reap();
}

void Bridge::reap() {
  pairing_.reapFinished();
  slot_.reapRetired();
}

HandlerTable Bridge::handlerTable() {
  using Method = void (Bridge::*)(CommandContext&, const InCmd&);
  auto bind = [this](Method method) -> CommandHandler {
    return [this, method](CommandContext& ctx, const InCmd& cmd) { (this->*method)(ctx, cmd); };
  };
  return {
      {"list_conversations", bind(&Bridge::handleListConversations)},
      {"fetch_messages", bind(&Bridge::handleFetchMessages)},
      {"mark_read", bind(&Bridge::handleMarkRead)},
      {"react", bind(&Bridge::handleReact)},
      {"delete_message", bind(&Bridge::handleDeleteMessage)},
      {"delete_conversation", bind(&Bridge::handleDeleteConversation)},
      {"send_text", bind(&Bridge::handleSendText)},
      {"send_attachment", bind(&Bridge::handleSendAttachment)},
      {"send_image", bind(&Bridge::handleSendAttachment)},
      {"send_new_text", bind(&Bridge::handleSendNewText)},
      {"send_new_attachment", bind(&Bridge::handleSendNewAttachment)},
      {"send_new_image", bind(&Bridge::handleSendNewAttachment)},
      {"create_group", bind(&Bridge::handleCreateGroup)},
      {"download_media", bind(&Bridge::handleDownloadMedia)},
      {"start_qr_pairing", bind(&Bridge::handleStartQRPairing)},
      {"start_gaia_pairing", bind(&Bridge::handleStartGaiaPairing)},
      {"take_over", bind(&Bridge::handleTakeOver)},
      {"unpair", bind(&Bridge::handleUnpair)},
      {"load_session", bind(&Bridge::handleLoadSession)},
      {"_auto_connect", bind(&Bridge::handleAutoConnect)},
  };
}

}  // namespace bridge
