// The command path: enqueueing, refusing when full, and the worker's loop.
#include "bridge/command_path.h"

namespace bridge {

void CommandPath::start() {
  worker_ = std::thread([this] { work(); });
}

void CommandPath::stop() {
  queue_.Close();
  if (worker_.joinable()) worker_.join();
}

void CommandPath::enqueue(InCmd cmd) { enqueueAll({&cmd, 1}); }

void CommandPath::enqueueAll(std::span<InCmd> cmds) {
  const std::size_t taken = queue_.TryPushAll(cmds);
  refuseBusy(cmds.subspan(taken));
}

void CommandPath::enqueueBatch(std::vector<InCmd>& cmds) {
  queue_.PushBatch(cmds);
  refuseBusy(cmds);
  CommandQueue::Recycle(cmds);
}

void CommandPath::refuseBusy(std::span<const InCmd> cmds) {
  for (const auto& cmd : cmds) {
    logger_.Warn().Str("cmd", cmd.Cmd).Msg("RCS command queue full; dropping command");
    out_.emit({{"event", "error"},
               {"cmd", cmd.Cmd},
               {"threadId", cmd.ThreadID},
               {"clientMsgId", cmd.ClientMsgID},
               {"partId", cmd.PartID},
               {"message", "RCS bridge is busy — please retry"}});
  }
}

void CommandPath::work() {
  std::vector<InCmd> batch;
  while (queue_.PopAll(batch)) {
    for (const auto& cmd : batch) {
      queue_.Started();
      if (hooks_.beforeCommand) hooks_.beforeCommand(cmd);
      run(cmd);
    }
  }
}

void CommandPath::run(const InCmd& cmd) {
  if (hooks_.beforeEach) hooks_.beforeEach();
  CommandContext ctx(root_, kCommandDeadline);
  auto it = handlers_.find(cmd.Cmd);
  if (it == handlers_.end()) return;  // unknown commands are ignored without a trace
  it->second(ctx, cmd);
}

}  // namespace bridge
