// Handlers of the conversation commands: listing, fetching, read marks, reactions, deletions.
//
// Every one of them needs a ready client and reports through emitError (mark_read stays silent).
// Listing works; past the readiness test the others wait for the message conversions and do
// nothing yet.
#include "bridge/bridge.h"

namespace bridge {

namespace {
constexpr std::string_view kNotConnected = "RCS is not connected";
}

void Bridge::handleListConversations(const base::Context& ctx, const InCmd& cmd) {
  auto c = clientReady();
  if (!c) {
    emitError(kNotConnected, cmd);
    return;
  }
  syncConversations(ctx, *c, cmd.Count < 1 ? kConnectListingCount : cmd.Count);
}

void Bridge::handleFetchMessages(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitError(kNotConnected, cmd);
}

void Bridge::handleMarkRead(const base::Context&, const InCmd&) {
  // Nothing to report without a client: read marks never produce an event.
  if (!clientReady()) return;
}

void Bridge::handleReact(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitError(kNotConnected, cmd);
}

void Bridge::handleDeleteMessage(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitError(kNotConnected, cmd);
}

void Bridge::handleDeleteConversation(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitError(kNotConnected, cmd);
}

}  // namespace bridge
