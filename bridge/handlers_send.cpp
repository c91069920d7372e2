// Handlers of the send commands and of media download.
//
// Sends report through emitSendFailed with the command's threadId and clientMsgId, downloads
// through emitMediaError with its partId. The readiness test comes before any field check.
#include "bridge/bridge.h"

namespace bridge {

namespace {
constexpr std::string_view kNotConnected = "RCS is not connected";
}

void Bridge::handleSendText(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
}

void Bridge::handleSendAttachment(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
}

void Bridge::handleSendNewText(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
}

void Bridge::handleSendNewAttachment(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
}

void Bridge::handleCreateGroup(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitSendFailed(cmd.ThreadID, cmd.ClientMsgID, kNotConnected);
}

void Bridge::handleDownloadMedia(const base::Context&, const InCmd& cmd) {
  if (!clientReady()) emitMediaError(cmd.PartID, kNotConnected);
}

}  // namespace bridge
