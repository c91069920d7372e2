// The client slot: at most one current client, and the rules for replacing and retiring clients.
//
// No request to a client, no Disconnect and no cancel function runs while `mu` is held.
#include "bridge/bridge.h"

namespace bridge {

std::shared_ptr<quolink::Client> Bridge::makeClient(std::shared_ptr<quolink::AuthData> authData) {
  auto c = std::make_shared<quolink::Client>(std::move(authData), std::nullopt, logger_, quolink::HTTPSettings{},
                                             clock_);
  // The handler names its client by address only: while the client runs its handler it is alive, and
  // holding a reference here would keep the client alive from inside itself.
  quolink::Client* self = c.get();
  c->SetEventHandler([this, self](const quolink::events::Event& event) { handleQuolinkEvent(self, event); });
  return c;
}

void Bridge::replaceClient(std::shared_ptr<quolink::Client> newClient, base::CancelFunc cancel,
                           std::optional<base::CancelFunc> newPairCancel) {
  std::shared_ptr<quolink::Client> old;
  std::optional<base::CancelFunc> oldCancel, oldPairCancel;
  {
    std::lock_guard lock(mu);
    old = std::exchange(client, std::move(newClient));
    oldCancel = std::exchange(clientCancel, std::move(cancel));
    oldPairCancel = std::exchange(pairCancel, std::move(newPairCancel));
    ++clientGeneration_;
  }
  if (oldPairCancel) (*oldPairCancel)();
  if (oldCancel) (*oldCancel)();
  if (old) retire(std::move(old));
}

bool Bridge::isCurrentClient(const quolink::Client* c) {
  std::lock_guard lock(mu);
  return c != nullptr && c == client.get();
}

bool Bridge::clearClientIfCurrent(const quolink::Client* c) {
  std::shared_ptr<quolink::Client> old;
  std::optional<base::CancelFunc> oldCancel, oldPairCancel;
  {
    std::lock_guard lock(mu);
    if (c != nullptr && c != client.get()) return false;
    old = std::move(client);
    client.reset();
    oldCancel = std::exchange(clientCancel, std::nullopt);
    oldPairCancel = std::exchange(pairCancel, std::nullopt);
    ++clientGeneration_;
  }
  if (oldPairCancel) (*oldPairCancel)();
  if (oldCancel) (*oldCancel)();
  // The caller disconnects; the reference is kept until the client can be destroyed safely.
  if (old) {
    std::lock_guard lock(tasksMu_);
    retired_.push_back(std::move(old));
  }
  return true;
}

std::shared_ptr<quolink::Client> Bridge::getClient() {
  std::lock_guard lock(mu);
  return client;
}

void Bridge::disconnectAll() {
  std::shared_ptr<quolink::Client> old;
  std::optional<base::CancelFunc> oldCancel, oldPairCancel;
  {
    std::lock_guard lock(mu);
    old = std::move(client);
    client.reset();
    oldCancel = std::exchange(clientCancel, std::nullopt);
    oldPairCancel = std::exchange(pairCancel, std::nullopt);
    ++clientGeneration_;
  }
  if (oldPairCancel) (*oldPairCancel)();
  if (oldCancel) (*oldCancel)();
  if (old) retire(std::move(old));
}

void Bridge::retire(std::shared_ptr<quolink::Client> c) {
  c->Disconnect();
  std::lock_guard lock(tasksMu_);
  retired_.push_back(std::move(c));
}

void Bridge::reapRetired() {
  std::vector<std::shared_ptr<quolink::Client>> dead;
  std::vector<PairingTask> finished;
  {
    std::lock_guard lock(tasksMu_);
    dead.swap(retired_);
    for (auto it = pairingTasks_.begin(); it != pairingTasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = pairingTasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
  // Destroying a client joins its tasks; a pairing task may still hold a reference, in which case
  // the last one to let go destroys it (a pairing task is not one of the client's own tasks).
  dead.clear();
}

}  // namespace bridge
