// Connecting with a stored session and the two ways of pairing.
#include "bridge/bridge.h"
#include "bridge/convert.h"

namespace bridge {

void Bridge::connectExisting(std::shared_ptr<quolink::AuthData> authData) {
  // The lifetime token derives from baseCtx, not from the command's deadline: the client outlives
  // the command that made it.
  auto [lifetime, cancel] = base::WithCancel(baseCtx);
  auto c = makeClient(std::move(authData));
  replaceClient(c, cancel, std::nullopt);

  if (auto st = c->Connect(lifetime); !st) {
    if (clearClientIfCurrent(c.get())) {
      c->Disconnect();
      emitState("error", "RCS connect failed: " + st.error().message());
    }
    return;
  }
  auto [active, cancelActive] = base::WithTimeout(lifetime, kActivationDeadline);
  if (auto st = c->SetActiveSession(active); !st) {
    if (clearClientIfCurrent(c.get())) {
      c->Disconnect();
      emitState("error", "RCS offline or session inactive: " + st.error().message());
    }
    cancelActive();
    return;
  }
  if (isCurrentClient(c.get())) {
    (void)saveAuth(c.get(), c->Auth());
    emitState("connected", kConnected);
    syncConversations(active, *c, kConnectListingCount);
  }
  cancelActive();
}

void Bridge::startQRPairing() {
  auto [lifetime, cancel] = base::WithCancel(baseCtx);
  startSessionMemory();
  auto c = makeClient(quolink::NewAuthData());
  replaceClient(c, cancel, std::nullopt);
  emitState("pairing", "Open Google Messages → Device pairing → QR code scanner");

  auto qr = c->StartLogin(lifetime);
  if (!qr) {
    if (clearClientIfCurrent(c.get())) {
      c->Disconnect();
      emitState("error", "Failed to generate QR: " + qr.error().message());
    }
    return;
  }
  if (!qr->empty() && isCurrentClient(c.get())) emit({{"event", "qr"}, {"url", *qr}});
}

void Bridge::startGaiaPairing(const std::map<std::string, std::string>& cookies) {
  if (cookies.empty()) {
    emitState("error", "No Google session cookies received");
    return;
  }
  auto [lifetime, cancel] = base::WithCancel(baseCtx);
  auto [pairCtx, pairCancelFn] = base::WithCancel(lifetime);
  auto auth = quolink::NewAuthData();
  auth->SetCookies(quolink::CookieMap(cookies.begin(), cookies.end()));
  startSessionMemory();
  auto c = makeClient(std::move(auth));
  replaceClient(c, cancel, pairCancelFn);
  emitState("pairing", "Connecting to your Pixel for emoji verification…");

  std::lock_guard lock(tasksMu_);
  if (shuttingDown_) {
    pairCancelFn();
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread task([this, c, done, pairCtx = pairCtx, pairCancelFn = pairCancelFn] {
    runGaiaPairing(c, pairCtx, pairCancelFn);
    done->store(true);
    reapPending_.store(true);
  });
  pairingTasks_.push_back(PairingTask{std::move(task), std::move(done)});
}

// On its own task: the worker keeps serving commands while the user compares the emoji.
void Bridge::runGaiaPairing(const std::shared_ptr<quolink::Client>& c, const base::Context& pairCtx,
                            const base::CancelFunc& pairCancelFn) {
  auto st = c->DoGaiaPairing(pairCtx, [this, self = c.get()](const std::string& emoji) {
    if (!isCurrentClient(self)) return;
    emit({{"event", "gaia_emoji"}, {"emoji", emoji}});
    emitState("pairing", "Tap the matching emoji on your Pixel to finish pairing");
  });
  if (!st && clearClientIfCurrent(
                 c.get(), [&] { emitState("error", "Google Account pairing failed: " + st.error().message()); })) {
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
  {
    std::lock_guard lock(mu);
    for (const auto& conv : response->conversations()) {
      convMeta[conv.conversationid()] = conv;
      threads.push_back(convertConversation(conv));
    }
  }
  emit({{"event", "conversations"}, {"threads", std::move(threads)}});
}

void Bridge::scheduleListing(const quolink::Client* c, base::Duration delay) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu);
    if (c != nullptr && c != client.get()) return;
    generation = clientGeneration_;
  }
  auto timer = clock_.AfterFunc(delay, [this, generation] {
    {
      std::lock_guard lock(mu);
      if (generation != clientGeneration_) return;  // the client was replaced or retired meanwhile
    }
    InCmd cmd;
    cmd.Cmd = "list_conversations";
    cmd.Count = kConnectListingCount;
    enqueue(std::move(cmd));
  });
  std::lock_guard lock(tasksMu_);
  if (shuttingDown_) return;  // the timer stops as it goes out of scope
  listingTimers_.push_back(std::move(timer));
}

}  // namespace bridge
