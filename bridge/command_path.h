// CommandPath: commands from the reader, queued and run one at a time on the worker through the
// table of handlers; a full queue answers "busy".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "bridge/command_queue.h"
#include "bridge/event_writer.h"
#include "bridge/in_cmd.h"

namespace bridge {

inline constexpr std::size_t kCommandQueueCapacity = 128;
// The bytes of command text the queue holds: four of the longest lines the reader takes.
inline constexpr std::size_t kCommandQueueByteLimit = 32 * 1024 * 1024;
inline constexpr auto kCommandDeadline = std::chrono::seconds(65);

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

using CommandHandler = std::function<void(CommandContext&, const InCmd&)>;
// Command name to handler; a name not in it is ignored without a trace.
using HandlerTable = std::map<std::string, CommandHandler, std::less<>>;

struct CommandPathHooks {
  // Runs on the worker before each command's handler is looked up (the owner's housekeeping).
  std::function<void()> beforeEach;
  // For in-process tests only: runs on the worker before each command, so a test can hold the
  // worker and fill the queue.
  std::function<void(const InCmd&)> beforeCommand;
};

// The queue and its one worker are the only place commands run, so handlers never run two at once.
class CommandPath {
 public:
  CommandPath(HandlerTable handlers, const base::Context& root, EventWriter& out, base::Logger logger,
              CommandPathHooks hooks = {})
      : handlers_(std::move(handlers)), root_(root), out_(out), logger_(std::move(logger)), hooks_(std::move(hooks)) {}
  ~CommandPath() { stop(); }
  CommandPath(const CommandPath&) = delete;
  CommandPath& operator=(const CommandPath&) = delete;

  void start();
  // Closes the queue and waits for the worker to finish what it holds.
  void stop();

  // Appends to the queue without waiting; drops the command with a "busy" error when it is full.
  void enqueue(InCmd cmd);
  // The same for several commands in order, under one lock of the queue.
  void enqueueAll(std::span<InCmd> cmds);
  // The same for a batch given up whole (the reader's): `cmds` comes back empty.
  void enqueueBatch(std::vector<InCmd>& cmds);

 private:
  // Each command the full queue did not take gets its "busy" error.
  void refuseBusy(std::span<const InCmd> cmds);
  void work();
  void run(const InCmd& cmd);

  const HandlerTable handlers_;
  const base::Context& root_;  // every command's deadline derives from it
  EventWriter& out_;
  base::Logger logger_;
  CommandPathHooks hooks_;
  CommandQueue queue_{kCommandQueueCapacity, kCommandQueueByteLimit};
  std::thread worker_;
};

}  // namespace bridge
