// Handlers of the connection, pairing and session commands. They need no ready client and report
// through "state" events.
#include "bridge/bridge.h"
#include "bridge/durable_file.h"

#include "base/utf8.h"

namespace bridge {

namespace {
constexpr std::string_view kClearedLocal = "Cleared local RCS session (unpair on Pixel if it still appears linked)";
}  // namespace

void Bridge::handleStartQRPairing(CommandContext&, const InCmd&) { startQRPairing(); }

void Bridge::handleStartGaiaPairing(CommandContext&, const InCmd& cmd) { startGaiaPairing(cmd.Cookies); }

void Bridge::handleTakeOver(CommandContext& ctx, const InCmd&) {
  // A pairing in progress has no session the phone could make active: as without a client.
  if (auto c = slot_.paired()) {
    auto st = c->SetActiveSession(ctx);
    if (st) {
      emitState(BridgeState::kConnected, kConnected);
      syncConversations(ctx, *c, kConnectListingCount);
      return;
    }
    logger_.Warn().Err(st.error()).Msg("take_over SetActiveSession failed; attempting full reconnect");
    const auto& auth = c->Auth();
    if (auth && auth->Browser() && auth->Mobile()) {
      connectExisting(auth);
      return;
    }
    auto stored = session_.load();
    if (stored) {
      connectExisting(*stored);
    } else {
      emitState(BridgeState::kError, "RCS reconnect failed: " + st.error().message());
    }
    return;
  }
  auto stored = session_.load();
  if (stored) {
    connectExisting(*stored);
  } else if (stored.error().Is(ErrNotExist)) {
    emitState(BridgeState::kUnpaired, "No saved RCS session — pair with Google or QR code");
  } else {
    emitState(BridgeState::kError, std::string(kSessionUnreadable) + stored.error().message());
  }
}

void Bridge::handleUnpair(CommandContext& ctx, const InCmd&) {
  // The client leaves the slot first: whatever it reports while it is unpaired and disconnected
  // (a pairing task failing as its requests are released, above all) is no longer the current
  // client's, and the last state is the one below.
  SlotEntry old = slot_.take();
  std::string message(kClearedLocal);
  // A pairing that has not finished has nothing the phone could unpair.
  if (old.client && !old.pairing) {
    if (auto st = old.client->Unpair(ctx); st) {
      message = "Unpaired Google Messages RCS";
    } else {
      logger_.Warn().Err(st.error()).Msg("remote RCS unpair failed; cleared local session");
    }
  }
  retireEntry(std::move(old));
  session_.clear();
  startSessionMemory();
  emitState(BridgeState::kUnpaired, message);
}

void Bridge::handleLoadSession(CommandContext&, const InCmd& cmd) {
  std::string_view session = base::TrimSpace(cmd.Session);
  if (session.empty()) {
    disconnectAll();
    session_.clear();
    startSessionMemory();
    emitState(BridgeState::kUnpaired, "Sign in with Google or scan QR code to enable Google Messages RCS");
    return;
  }
  auto auth = parseSessionAuthJSON(session);
  if (!auth) {
    disconnectAll();
    session_.keepDocument({});
    emitState(BridgeState::kError, std::string(kSessionUnreadable) + auth.error().message());
    return;
  }
  session_.keepDocument(std::string(session));
  emitState(BridgeState::kConnecting, kConnecting);
  connectExisting(*auth);
}

void Bridge::handleAutoConnect(CommandContext&, const InCmd&) {
  auto stored = session_.load();
  if (!stored) {
    emitState(BridgeState::kUnpaired, kScanToEnable);
    return;
  }
  connectExisting(*stored);
}

}  // namespace bridge
