// Bridge: owns the bridge's parts and wires them; its handlers turn commands into client calls
// and the client's events into event lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "bridge/bridge_state.h"
#include "bridge/client_slot.h"
#include "bridge/command_path.h"
#include "bridge/conversation_cache.h"
#include "bridge/event_writer.h"
#include "bridge/in_cmd.h"
#include "bridge/output.h"
#include "bridge/pairing_tasks.h"
#include "bridge/send.h"
#include "bridge/session_store.h"
#include "quolink/client/client.h"
#include "quolink/events/events.h"
#include "quolink/incoming/update_dedup.h"
#include "quolink/session/auth_data.h"
#include "quoproto/conversations.pb.h"

namespace bridge {

// Connection and pairing.
inline constexpr auto kActivationDeadline = std::chrono::seconds(25);
inline constexpr auto kListingDelayAfterQRPairing = std::chrono::milliseconds(4000);
inline constexpr auto kListingDelayAfterGaiaPairing = std::chrono::milliseconds(2500);
inline constexpr std::int64_t kConnectListingCount = 60;

struct BridgeOptions {
  std::string sessionPath;  // ignored (empty) in IPC mode
  bool sessionIPC = false;
  // For in-process tests only: runs on the worker before each command, so a test can hold the
  // worker and fill the queue. The program never sets it.
  std::function<void(const InCmd&)> beforeCommand;
};

// The parts, each with its own lock and its own invariants: the event writer, the client slot, the
// session store, the conversation cache, the pairing tasks and the command path. Locks held
// together are taken in the rank order of ranked_mutex.h, which checking builds enforce.
class Bridge {
 public:
  Bridge(BridgeOptions options, base::Logger logger, std::unique_ptr<Output> out,
         base::Clock& clock = base::SystemClock());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Start-up after the flags and the logger: starts the worker and reports the initial state.
  void start();
  // Shutdown at end of input: closes the queue, lets the worker finish it, retires the client.
  void shutdown();

  void enqueue(InCmd cmd) { commands_.enqueue(std::move(cmd)); }
  void enqueueAll(std::span<InCmd> cmds) { commands_.enqueueAll(cmds); }
  void enqueueBatch(std::vector<InCmd>& cmds) { commands_.enqueueBatch(cmds); }

  // Each writes one whole line; callable from any task.
  void emit(const OutEvent& event) { out_.emit(event); }
  void emitError(std::string_view message, const InCmd& cmd) { out_.emitError(message, cmd); }
  void emitSendFailed(std::string_view threadId, std::string_view clientMsgId, std::string_view message) {
    out_.emitSendFailed(threadId, clientMsgId, message);
  }
  void emitMediaError(std::string_view partId, std::string_view message) { out_.emitMediaError(partId, message); }
  void emitMediaLine(std::string_view line) { out_.emitMediaLine(line); }

  const base::Logger& logger() const { return logger_; }

  // The session store's operations (see SessionStore).
  [[nodiscard]] base::Result<std::shared_ptr<quolink::AuthData>> loadSessionAuth() { return session_.load(); }
  base::Status saveAuth(const quolink::Client* client, const std::shared_ptr<quolink::AuthData>& authData) {
    return session_.save(client, authData);
  }
  void clearStoredSession() { session_.clear(); }

 private:
  HandlerTable handlerTable();
  void emitState(BridgeState state, std::string_view message) { out_.emitState(state, message); }
  // Between commands, on the worker: joins finished pairing tasks, then destroys retired clients.
  void reap();

  // ---- the clients' lifetimes (clients.cpp) ----
  // A client for the session of `sessionUpdates_`, which it shares with the session's earlier clients.
  std::shared_ptr<quolink::Client> makeClient(std::shared_ptr<quolink::AuthData> authData);
  // The next client is for a session that is not the last one's (a new pairing, after an unpair).
  void startSessionMemory();
  // Puts a new client into the slot that retireBeforeSuccessor emptied.
  void installClient(std::shared_ptr<quolink::Client> newClient, base::CancelFunc cancel,
                     std::optional<base::CancelFunc> pairCancel);
  // Tells the current client to acknowledge nothing more (it is about to leave the slot). Worker only.
  void stopAcknowledgingCurrent();
  // Cancels an entry taken out of the slot and retires its client.
  void retireEntry(SlotEntry entry);
  void disconnectAll();
  // Before a new client is made, on the worker: the current one leaves the slot, is disconnected and
  // destroyed. Kept until the next command instead, it would live through its successor's whole
  // connect, and that overlap sets the bridge's highest memory use.
  void retireBeforeSuccessor();
  // Disconnects a client that has left the slot and keeps it until it can be destroyed safely.
  void retire(std::shared_ptr<quolink::Client> c);

  // ---- connecting and pairing (connection.cpp) ----
  void connectExisting(std::shared_ptr<quolink::AuthData> authData);
  void startQRPairing();
  void startGaiaPairing(const std::map<std::string, std::string>& cookies);
  void runGaiaPairing(const std::shared_ptr<quolink::Client>& c, const base::Context& pairCtx,
                      const base::CancelFunc& pairCancel);
  // Lists the inbox and reports "conversations" (or a "list_conversations" error).
  void syncConversations(const base::Context& ctx, quolink::Client& c, std::int64_t count);
  // After pairing: queues a listing once `delay` has passed, unless the client was replaced.
  void scheduleListing(const quolink::Client* c, base::Duration delay);

  // ---- sending (handlers_send.cpp) ----
  void sendText(const base::Context& ctx, quolink::Client& c, const std::string& threadId, const std::string& body,
                const std::string& clientMsgId, const std::string& replyTo);
  void sendAttachment(const base::Context& ctx, quolink::Client& c, const InCmd& cmd);
  // "sent", or send_failed with `prefix` and the error or the phone's rejection.
  void reportSend(std::string_view prefix, const std::string& threadId, const std::string& clientMsgId,
                  const std::string& tmpId, const base::Result<client::SendMessageResponse>& response);
  void sendAttachmentData(const base::Context& ctx, quolink::Client& c, const std::string& threadId,
                          const std::string& path, const std::string& bytes, const std::string& fileName,
                          const std::string& mime, const std::string& caption, const std::string& clientMsgId,
                          const std::string& replyTo);
  // The SIM, participant and RCS flag a send into threadId carries (from the conversation cache).
  SendParams convSendParams(const std::string& threadId);
  // Gets or creates the one-to-one conversation of a new-conversation command, stores and announces
  // it; nothing (after reporting send_failed) when the phone gives none.
  std::optional<conversations::Conversation> newConversation(const base::Context& ctx, quolink::Client& c,
                                                             const InCmd& cmd, const std::string& number);
  void announceNewConversation(const conversations::Conversation& conv, const InCmd& cmd);

  // ---- the client's events (client_events.cpp) ----
  // `shown` is the memory of updates that `c` was given: what is dropped because `c` is no longer
  // current is taken out of it again.
  void handleQuolinkEvent(quolink::Client* c, const quolink::events::Event& event,
                          quolink::RecentUpdates* shown = nullptr);
  // Retires `c` from its own task after a fatal event; true when it was current. `report` runs
  // while it is still current (as in ClientSlot::clearIfCurrent), or at once without a client.
  bool retireFromEvent(quolink::Client* c, const std::function<void()>& report = {});

  // ---- messages from the phone and their conversion (messages.cpp) ----
  // The message object with sender labels and "me" from the conversation cache, or nothing.
  std::optional<OutEvent> convertMessage(const conversations::Message& m);
  // Reports a message `c` received as "message" or "message_deleted" while `c` is current (or
  // without a client); `isOld` for replays.
  void handleIncomingMessage(const quolink::Client* c, const conversations::Message& m, bool isOld);

  // Conversations and messages (handlers_conversations.cpp).
  void handleListConversations(CommandContext& ctx, const InCmd& cmd);
  void handleFetchMessages(CommandContext& ctx, const InCmd& cmd);
  void handleMarkRead(CommandContext& ctx, const InCmd& cmd);
  void handleReact(CommandContext& ctx, const InCmd& cmd);
  void handleDeleteMessage(CommandContext& ctx, const InCmd& cmd);
  void handleDeleteConversation(CommandContext& ctx, const InCmd& cmd);
  // Sending and media (handlers_send.cpp).
  void handleSendText(CommandContext& ctx, const InCmd& cmd);
  void handleSendAttachment(CommandContext& ctx, const InCmd& cmd);
  void handleSendNewText(CommandContext& ctx, const InCmd& cmd);
  void handleSendNewAttachment(CommandContext& ctx, const InCmd& cmd);
  void handleCreateGroup(CommandContext& ctx, const InCmd& cmd);
  void handleDownloadMedia(CommandContext& ctx, const InCmd& cmd);
  // "download_media" with a path: the file is written there instead of sent as base64.
  void downloadMediaToFile(CommandContext& ctx, quolink::Client& c, const InCmd& cmd, const base::Bytes& key);
  // Connection, pairing and session (handlers_connection.cpp).
  void handleStartQRPairing(CommandContext& ctx, const InCmd& cmd);
  void handleStartGaiaPairing(CommandContext& ctx, const InCmd& cmd);
  void handleTakeOver(CommandContext& ctx, const InCmd& cmd);
  void handleUnpair(CommandContext& ctx, const InCmd& cmd);
  void handleLoadSession(CommandContext& ctx, const InCmd& cmd);
  void handleAutoConnect(CommandContext& ctx, const InCmd& cmd);

  const base::Logger logger_;
  base::Clock& clock_;
  const base::Context root_;  // root of every command deadline and client lifetime; never cancelled
  // Declared in the order they are wired: each part may use those above it, and is destroyed first.
  EventWriter out_;
  ClientSlot slot_;
  SessionStore session_;
  ConversationCache conversations_;
  PairingTasks pairing_;
  CommandPath commands_;
  // The updates the app was shown in the current session, handed to each client made for it, so that
  // an update the service replays after the client was replaced is not shown a second time. Worker only.
  std::shared_ptr<quolink::RecentUpdates> sessionUpdates_ = std::make_shared<quolink::RecentUpdates>();
  bool started_ = false;
};

}  // namespace bridge
