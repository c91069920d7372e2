// Connecting with a stored session and the two ways of pairing.
#include "bridge/bridge.h"
#include "bridge/convert.h"

namespace bridge {

void Bridge::connectExisting(std::shared_ptr<quolink::AuthData> authData) {
  // The lifetime token derives from the root, not from the command's deadline: the client outlives
  // the command that made it.
  auto [lifetime, cancel] = base::WithCancel(root_);
  retireBeforeSuccessor();
  auto c = makeClient(std::move(authData));
  installClient(c, cancel, std::nullopt);

  if (auto st = c->Connect(lifetime); !st) {
    if (slot_.clearIfCurrent(c.get())) {
      c->Disconnect();
      emitState(BridgeState::kError, "RCS connect failed: " + st.error().message());
    }
    return;
  }
  auto [active, cancelActive] = base::WithTimeout(lifetime, kActivationDeadline);
  if (auto st = c->SetActiveSession(active); !st) {
    if (slot_.clearIfCurrent(c.get())) {
      c->Disconnect();
      emitState(BridgeState::kError, "RCS offline or session inactive: " + st.error().message());
    }
    cancelActive();
    return;
  }
  if (slot_.isCurrent(c.get())) {
    (void)session_.save(c.get(), c->Auth());
    emitState(BridgeState::kConnected, kConnected);
    syncConversations(active, *c, kConnectListingCount);
  }
  cancelActive();
}

void Bridge::startQRPairing() {
  auto [lifetime, cancel] = base::WithCancel(root_);
  retireBeforeSuccessor();
  startSessionMemory();
  auto c = makeClient(quolink::NewAuthData());
  installClient(c, cancel, std::nullopt);
  emitState(BridgeState::kPairing, "Open Google Messages → Device pairing → QR code scanner");

  auto qr = c->StartLogin(lifetime);
  if (!qr) {
    if (slot_.clearIfCurrent(c.get())) {
      c->Disconnect();
      emitState(BridgeState::kError, "Failed to generate QR: " + qr.error().message());
    }
    return;
  }
  if (!qr->empty() && slot_.isCurrent(c.get())) emit({{"event", "qr"}, {"url", *qr}});
}

void Bridge::startGaiaPairing(const std::map<std::string, std::string>& cookies) {
  if (cookies.empty()) {
    emitState(BridgeState::kError, "No Google session cookies received");
    return;
  }
  auto [lifetime, cancel] = base::WithCancel(root_);
  auto [pairCtx, pairCancelFn] = base::WithCancel(lifetime);
  auto auth = quolink::NewAuthData();
  auth->SetCookies(quolink::CookieMap(cookies.begin(), cookies.end()));
  retireBeforeSuccessor();
  startSessionMemory();
  auto c = makeClient(std::move(auth));
  installClient(c, cancel, pairCancelFn);
  emitState(BridgeState::kPairing, "Connecting to your Pixel for emoji verification…");

  if (!pairing_.spawn(
          [this, c, pairCtx = pairCtx, pairCancelFn = pairCancelFn] { runGaiaPairing(c, pairCtx, pairCancelFn); })) {
    pairCancelFn();  // shutting down
  }
}

// On its own task: the worker keeps serving commands while the user compares the emoji.
void Bridge::runGaiaPairing(const std::shared_ptr<quolink::Client>& c, const base::Context& pairCtx,
                            const base::CancelFunc& pairCancelFn) {
  auto st = c->DoGaiaPairing(pairCtx, [this, self = c.get()](const std::string& emoji) {
    slot_.reportIfCurrent(self, [&] {
      emit({{"event", "gaia_emoji"}, {"emoji", emoji}});
      emitState(BridgeState::kPairing, "Tap the matching emoji on your Pixel to finish pairing");
    });
  });
  if (!st && slot_.clearIfCurrent(c.get(), [&] {
        emitState(BridgeState::kError, "Google Account pairing failed: " + st.error().message());
      })) {
    c->Disconnect();
  }
  pairCancelFn();
}

void Bridge::syncConversations(const base::Context& ctx, quolink::Client& c, std::int64_t count) {
  client::ListConversationsRequest request;
  request.set_count(count);
  request.set_folder(client::ListConversationsRequest::INBOX);
  auto response = c.ListConversations(ctx, request);
  if (!response) {
    emit({{"event", "error"},
          {"cmd", "list_conversations"},
          {"message", "list_conversations: " + response.error().message()}});
    return;
  }
  OutEvent threads = OutEvent::array();
  for (const auto& conv : response->conversations()) {
    conversations_.put(conv);
    threads.push_back(convertConversation(conv));
  }
  emit({{"event", "conversations"}, {"threads", std::move(threads)}});
}

void Bridge::scheduleListing(const quolink::Client* c, base::Duration delay) {
  auto generation = slot_.generationOf(c);
  if (!generation) return;
  pairing_.after(delay, [this, generation = *generation] {
    if (!slot_.isGeneration(generation)) return;  // the client was replaced or retired meanwhile
    InCmd cmd;
    cmd.Cmd = "list_conversations";
    cmd.Count = kConnectListingCount;
    enqueue(std::move(cmd));
  });
}

}  // namespace bridge
