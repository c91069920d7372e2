// Bridge: the bridge's central object, with its command queue and worker, and the event writers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "bridge/command_queue.h"
#include "bridge/in_cmd.h"
#include "bridge/output.h"

namespace bridge {

// One event line: a JSON object whose "event" names the event.
using OutEvent = nlohmann::json;

inline constexpr std::size_t kCommandQueueCapacity = 128;
inline constexpr auto kCommandDeadline = std::chrono::seconds(65);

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

  // Each writes one whole line; callable from any task.
  void emit(const OutEvent& event);
  void emitError(std::string_view message, const InCmd& cmd);
  void emitSendFailed(std::string_view threadId, std::string_view clientMsgId, std::string_view message);
  void emitMediaError(std::string_view partId, std::string_view message);

  const base::Logger& logger() const { return logger_; }

 private:
  using Handler = void (Bridge::*)(const base::Context&, const InCmd&);
  static const std::map<std::string, Handler, std::less<>>& handlers();

  void worker();
  void handleCommand(const InCmd& cmd);
  void disconnectAll();
  bool clientReady();

  // Conversations and messages (handlers_conversations.cpp).
  void handleListConversations(const base::Context& ctx, const InCmd& cmd);
  void handleFetchMessages(const base::Context& ctx, const InCmd& cmd);
  void handleMarkRead(const base::Context& ctx, const InCmd& cmd);
  void handleReact(const base::Context& ctx, const InCmd& cmd);
  void handleDeleteMessage(const base::Context& ctx, const InCmd& cmd);
  void handleDeleteConversation(const base::Context& ctx, const InCmd& cmd);
  // Sending and media (handlers_send.cpp).
  void handleSendText(const base::Context& ctx, const InCmd& cmd);
  void handleSendAttachment(const base::Context& ctx, const InCmd& cmd);
  void handleSendNewText(const base::Context& ctx, const InCmd& cmd);
  void handleSendNewAttachment(const base::Context& ctx, const InCmd& cmd);
  void handleCreateGroup(const base::Context& ctx, const InCmd& cmd);
  void handleDownloadMedia(const base::Context& ctx, const InCmd& cmd);
  // Connection, pairing and session (handlers_connection.cpp).
  void handleStartQRPairing(const base::Context& ctx, const InCmd& cmd);
  void handleStartGaiaPairing(const base::Context& ctx, const InCmd& cmd);
  void handleTakeOver(const base::Context& ctx, const InCmd& cmd);
  void handleUnpair(const base::Context& ctx, const InCmd& cmd);
  void handleLoadSession(const base::Context& ctx, const InCmd& cmd);
  void handleAutoConnect(const base::Context& ctx, const InCmd& cmd);

  // Fields in the order of the design; see the lock rules below.
  std::string sessionPath;
  bool sessionIPC;
  base::Logger logger_;
  base::Context baseCtx;  // root of every command deadline and client lifetime; never cancelled
  std::unique_ptr<Output> out;
  CommandQueue cmdCh{kCommandQueueCapacity};
  // Guards the client slot, the cancel functions, sessionJSON and convMeta. May be held while
  // taking outMu, never the other way round; no client request or Disconnect runs under it.
  std::mutex mu;
  std::string sessionJSON;
  // Serialises writes to `out`; emit takes no other lock.
  std::mutex outMu;

  std::function<void(const InCmd&)> beforeCommand_;
  std::thread worker_;
};

}  // namespace bridge
