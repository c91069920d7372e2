// EventWriter: every event line the bridge writes, each whole and in one write, from any task.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "bridge/bridge_state.h"
#include "bridge/in_cmd.h"
#include "bridge/output.h"
#include "bridge/ranked_mutex.h"

namespace bridge {

// One event line: a JSON object whose "event" names the event.
using OutEvent = nlohmann::json;

class EventWriter {
 public:
  EventWriter(std::unique_ptr<Output> out, base::Logger logger) : out_(std::move(out)), logger_(std::move(logger)) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  void emit(const OutEvent& event);
  void emitState(BridgeState state, std::string_view message);
  void emitError(std::string_view message, const InCmd& cmd);
  void emitSendFailed(std::string_view threadId, std::string_view clientMsgId, std::string_view message);
  void emitMediaError(std::string_view partId, std::string_view message);
  // A whole line built elsewhere (a download's "media" event), in one write.
  void emitMediaLine(std::string_view line);

 private:
  // Serialises writes to out_; the highest-ranked lock, so a writer may be called under any other
  // part's lock and takes none itself.
  RankedMutex mu_{LockRank::kOutput};
  std::unique_ptr<Output> out_;
  base::Logger logger_;
};

}  // namespace bridge
