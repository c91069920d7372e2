// Bridge: the bridge's central object, with its command queue and worker, and the event writers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "bridge/command_queue.h"
#include "bridge/in_cmd.h"
#include "bridge/output.h"
#include "bridge/send.h"
#include "quolink/client/client.h"
#include "quolink/events/events.h"
#include "quolink/incoming/update_dedup.h"
#include "quolink/session/auth_data.h"
#include "quoproto/conversations.pb.h"

namespace bridge {

// One event line: a JSON object whose "event" names the event.
using OutEvent = nlohmann::json;

inline constexpr std::size_t kCommandQueueCapacity = 128;
// The bytes of command text the queue holds: four of the longest lines the reader takes.
inline constexpr std::size_t kCommandQueueByteLimit = 32 * 1024 * 1024;
inline constexpr auto kCommandDeadline = std::chrono::seconds(65);
// Connection and pairing.
inline constexpr auto kActivationDeadline = std::chrono::seconds(25);
inline constexpr auto kListingDelayAfterQRPairing = std::chrono::milliseconds(4000);
inline constexpr auto kListingDelayAfterGaiaPairing = std::chrono::milliseconds(2500);
inline constexpr std::int64_t kConnectListingCount = 60;
// The message of every "connected" state event.
inline constexpr std::string_view kConnected = "Google Messages RCS Connected";

// A session document is valid only when longer than this.
inline constexpr std::size_t kMinSessionDocumentSize = 10;
// A session document is a few KiB; anything far beyond is not one, and is not read into memory.
inline constexpr std::size_t kMaxSessionFileSize = 1024 * 1024;

// Reads a session document (either JSON form); fails with "session data empty" or "incomplete
// session auth", or with the decoder's description, which never quotes the document.
[[nodiscard]] base::Result<std::shared_ptr<quolink::AuthData>> parseSessionAuthJSON(std::string_view bytes);

// The token one command's handler runs under. Its deadline runs from the command's start, but the
// token itself (with its entry among the clock's timers) is made only when the handler first needs
// it: most answers (an error, a refusal while not connected) need none. Cancelled when destroyed.
class CommandContext {
 public:
  CommandContext(const base::Context& parent, base::Duration timeout)
      : parent_(parent), deadline_(parent.clock().Monotonic() + timeout) {}
  ~CommandContext() {
    if (made_) made_->second();
  }
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const base::Context& get() {
    if (!made_) made_.emplace(base::WithDeadline(parent_, deadline_));
    return made_->first;
  }
  // Handlers hand the token on as a base::Context.
  operator const base::Context&() { return get(); }  // NOLINT(google-explicit-constructor)

 private:
  const base::Context& parent_;
  base::MonoTime deadline_;
  std::optional<std::pair<base::Context, base::CancelFunc>> made_;
};

struct BridgeOptions {
  std::string sessionPath;  // ignored (empty) in IPC mode
  bool sessionIPC = false;
  // For in-process tests only: runs on the worker before each command, so a test can hold the
  // worker and fill the queue. The program never sets it.
  std::function<void(const InCmd&)> beforeCommand;
};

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

  // Appends to the queue without waiting; drops the command with a "busy" error when it is full.
  void enqueue(InCmd cmd);
  // The same for several commands in order, under one lock of the queue.
  void enqueueAll(std::span<InCmd> cmds);
  // The same for a batch given up whole (the reader's): `cmds` comes back empty.
  void enqueueBatch(std::vector<InCmd>& cmds);

  // Each writes one whole line; callable from any task.
  void emit(const OutEvent& event);
  void emitError(std::string_view message, const InCmd& cmd);
  void emitSendFailed(std::string_view threadId, std::string_view clientMsgId, std::string_view message);
  void emitMediaError(std::string_view partId, std::string_view message);
  // The "media" event of a download, a whole line built by MediaLineSink, in one write.
  void emitMediaLine(std::string_view line);

  const base::Logger& logger() const { return logger_; }

  // ---- session persistence (session_persistence.cpp) ----

  // The stored session: IPC mode reads sessionJSON (empty counts as missing: ErrNotExist), file mode
  // the session file (a missing file gives ErrNotExist too).
  [[nodiscard]] base::Result<std::shared_ptr<quolink::AuthData>> loadSessionAuth();
  // Stores the session; every failure is logged here, so callers may ignore the result. In IPC mode
  // a `client` that is no longer current saves nothing.
  base::Status saveAuth(const quolink::Client* client, const std::shared_ptr<quolink::AuthData>& authData);
  void clearStoredSession();

 private:
  using Handler = void (Bridge::*)(CommandContext&, const InCmd&);
  static const std::map<std::string, Handler, std::less<>>& handlers();

  // Each command the full queue did not take gets its "busy" error.
  void refuseBusy(std::span<const InCmd> cmds);
  void worker();
  void handleCommand(const InCmd& cmd);
  // A current client that is logged in and not in the middle of pairing: the readiness test of the
  // commands that need a connection.
  std::shared_ptr<quolink::Client> clientReady();

  // ---- the client slot (client_slot.cpp) ----
  //
  // At most one current client. A client that leaves the slot is retired: its events are ignored,
  // its IPC saves discarded, and whoever retired it disconnects it. Retired clients are destroyed
  // on the worker (or at shutdown), never on their own tasks, whose threads their destructor joins.
  struct ClientSlot {
    std::shared_ptr<quolink::Client> client;
    std::optional<base::CancelFunc> cancel;
    std::optional<base::CancelFunc> pairCancel;
    // A Google-account pairing that has not finished: the client has its browser device and cookies
    // from the sign-in on, but the phone holds its keys only once the pairing is done; until then
    // every request would be sealed with keys the phone does not have and wait out its deadline.
    bool pairing = false;
  };
  // The readiness test of a client with its slot's pairing flag.
  static bool isReady(const ClientSlot& slot);
  // Puts `next` in the slot and returns what was there; mu is held.
  ClientSlot swapSlotLocked(ClientSlot next);
  // A retired slot's pairing, then its lifetime; mu is not held.
  static void cancelSlot(const ClientSlot& slot);
  // A client for the session of `sessionUpdates_`, which it shares with the session's earlier clients.
  std::shared_ptr<quolink::Client> makeClient(std::shared_ptr<quolink::AuthData> authData);
  // The next client is for a session that is not the last one's (a new pairing, after an unpair).
  void startSessionMemory();
  void replaceClient(std::shared_ptr<quolink::Client> newClient, base::CancelFunc cancel,
                     std::optional<base::CancelFunc> pairCancel);
  bool isCurrentClient(const quolink::Client* c);
  // Runs `report` (which may emit, and must not call the client) under mu when `c` is current, or
  // without a client; true when it ran. The check and the report are one step: an "unpair" that
  // empties the slot can never come between them, so nothing of the old client follows "unpaired".
  bool reportIfCurrent(const quolink::Client* c, const std::function<void()>& report);
  // Empties the slot when `c` (or, for none, any client) is current; `report` then runs before mu is
  // let go, so a report of the client's failure can never follow what the next owner of the slot reports.
  bool clearClientIfCurrent(const quolink::Client* c, const std::function<void()>& report = {});
  std::shared_ptr<quolink::Client> getClient();
  // The current client unless its Google-account pairing has not finished.
  std::shared_ptr<quolink::Client> pairedClient();
  // Empties the slot and returns what was in it: from then on the client's events and failures are
  // no longer the current client's.
  ClientSlot takeSlot();
  // Cancels a slot taken out of service and retires its client.
  void retireSlot(ClientSlot slot);
  void disconnectAll();
  // The current client's pairing has finished; a client that is not current changes nothing.
  void pairingFinished(const quolink::Client* c);
  // Tells the current client, unless it is `staying`, to acknowledge nothing more (it is about to leave
  // the slot). Worker only.
  void stopAcknowledgingCurrent(const quolink::Client* staying);
  // Disconnects a client that has left the slot and keeps it until it can be destroyed safely.
  void retire(std::shared_ptr<quolink::Client> c);
  // Destroys retired clients; on the worker and at shutdown only.
  void reapRetired();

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
  // The SIM, participant and RCS flag a send into threadId carries (from convMeta).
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
  void emitState(std::string_view state, std::string_view message);
  // Retires `c` from its own task after a fatal event; true when it was current. `report` runs
  // while it is still current (as in clearClientIfCurrent), or at once without a client.
  bool retireFromEvent(quolink::Client* c, const std::function<void()>& report = {});

  // ---- messages from the phone and their conversion (messages.cpp) ----
  // The message object with sender labels and "me" from convMeta (read under mu), or nothing.
  std::optional<OutEvent> convertMessage(const conversations::Message& m);
  // Reports a message from the phone as "message" or "message_deleted"; `isOld` for replays.
  void handleIncomingMessage(const conversations::Message* m, bool isOld);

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

  // Fields in the order of the design; see the lock rules below.
  std::string sessionPath;
  bool sessionIPC;
  base::Logger logger_;
  base::Context baseCtx;  // root of every command deadline and client lifetime; never cancelled
  std::unique_ptr<Output> out;
  CommandQueue cmdCh{kCommandQueueCapacity, kCommandQueueByteLimit};
  // Guards the client slot, the cancel functions, sessionJSON and convMeta. May be held while
  // taking outMu, never the other way round; no client request or Disconnect runs under it.
  std::mutex mu;
  std::shared_ptr<quolink::Client> client;
  std::optional<base::CancelFunc> clientCancel;
  std::optional<base::CancelFunc> pairCancel;
  bool pairing_ = false;                // the current client's pairing has not finished
  std::uint64_t clientGeneration_ = 0;  // bumped whenever the slot changes
  std::string sessionJSON;
  std::map<std::string, conversations::Conversation> convMeta;
  // Serialises writes to `out`; emit takes no other lock.
  std::mutex outMu;

  // File-mode saves one at a time, each encoding the state it writes under this lock.
  std::mutex saveMu_;

  // Retired clients waiting to be destroyed, Google-account pairing tasks and the delayed listings.
  std::mutex tasksMu_;
  std::vector<std::shared_ptr<quolink::Client>> retired_;
  struct PairingTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<PairingTask> pairingTasks_;
  // Set after a client is retired or a pairing task is done (its flag stored first), so that the
  // next reap looks.
  std::atomic<bool> reapPending_{false};
  std::vector<base::Timer> listingTimers_;
  bool shuttingDown_ = false;

  base::Clock& clock_;
  // The updates the app was shown in the current session, handed to each client made for it, so that
  // an update the service replays after the client was replaced is not shown a second time. Worker only.
  std::shared_ptr<quolink::RecentUpdates> sessionUpdates_ = std::make_shared<quolink::RecentUpdates>();
  std::function<void(const InCmd&)> beforeCommand_;
  std::thread worker_;
};

}  // namespace bridge
