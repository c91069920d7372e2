// Handlers of the connection, pairing and session commands.
//
// They report through "state" events and need no ready client. Connection control and session
// persistence are not built yet, so for now these commands do nothing.
#include "bridge/bridge.h"

namespace bridge {

void Bridge::handleStartQRPairing(const base::Context&, const InCmd&) {}
void Bridge::handleStartGaiaPairing(const base::Context&, const InCmd&) {}
void Bridge::handleTakeOver(const base::Context&, const InCmd&) {}
void Bridge::handleUnpair(const base::Context&, const InCmd&) {}
void Bridge::handleLoadSession(const base::Context&, const InCmd&) {}
void Bridge::handleAutoConnect(const base::Context&, const InCmd&) {}

}  // namespace bridge
