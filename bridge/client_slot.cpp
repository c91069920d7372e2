// The client slot: at most one current client, and the rules for replacing and retiring clients.
//
// No request to a client, no Disconnect and no cancel function runs while `mu` is held.
#include "bridge/bridge.h"

namespace bridge {

std::shared_ptr<quolink::Client> Bridge::makeClient(std::shared_ptr<quolink::AuthData> authData) {
  auto c = std::make_shared<quolink::Client>(std::move(authData), std::nullopt, logger_, quolink::HTTPSettings{},
                                             clock_, sessionUpdates_);
  // The handler names its client by address only: while the client runs its handler it is alive, and
  // holding a reference here would keep the client alive from inside itself.
  quolink::Client* self = c.get();
  c->SetEventHandler([this, self, shown = sessionUpdates_](const quolink::events::Event& event) {
    handleQuolinkEvent(self, event, shown.get());
  });
  return c;
}

void Bridge::startSessionMemory() { sessionUpdates_ = std::make_shared<quolink::RecentUpdates>(); }

Bridge::ClientSlot Bridge::swapSlotLocked(ClientSlot next) {
  ClientSlot old;
  old.client = std::exchange(client, std::move(next.client));
  old.cancel = std::exchange(clientCancel, std::move(next.cancel));
  old.pairCancel = std::exchange(pairCancel, std::move(next.pairCancel));
  old.pairing = std::exchange(pairing_, next.pairing);
  ++clientGeneration_;
  return old;
}

void Bridge::cancelSlot(const ClientSlot& slot) {
  if (slot.pairCancel) (*slot.pairCancel)();
  if (slot.cancel) (*slot.cancel)();
}

// Only the worker puts clients into the slot, so the client this stops is the one swapped out below.
// It stops acknowledging while still current: whatever it reads from then on still reaches the app
// until the swap and is dropped after it, and either way the service delivers it again to the next
// client, because it was never acknowledged.
void Bridge::stopAcknowledgingCurrent(const quolink::Client* staying) {
  if (auto current = getClient(); current && current.get() != staying) current->StopAcknowledging();
}

void Bridge::replaceClient(std::shared_ptr<quolink::Client> newClient, base::CancelFunc cancel,
                           std::optional<base::CancelFunc> newPairCancel) {
  stopAcknowledgingCurrent(newClient.get());
  ClientSlot old;
  {
    std::lock_guard lock(mu);
    const bool pairing = newPairCancel.has_value();
    old = swapSlotLocked({std::move(newClient), std::move(cancel), std::move(newPairCancel), pairing});
  }
  cancelSlot(old);
  if (old.client) retire(std::move(old.client));
}

bool Bridge::isCurrentClient(const quolink::Client* c) {
  std::lock_guard lock(mu);
  return c != nullptr && c == client.get();
}

bool Bridge::reportIfCurrent(const quolink::Client* c, const std::function<void()>& report) {
  std::lock_guard lock(mu);
  if (c != nullptr && c != client.get()) return false;
  report();
  return true;
}

bool Bridge::clearClientIfCurrent(const quolink::Client* c, const std::function<void()>& report) {
  ClientSlot old;
  {
    std::lock_guard lock(mu);
    if (c != nullptr && c != client.get()) return false;
    old = swapSlotLocked({});
    // Under mu, so that whoever empties the slot next reports after this.
    if (report) report();
  }
  cancelSlot(old);
  // The caller disconnects; the reference is kept until the client can be destroyed safely.
  if (old.client) {
    std::lock_guard lock(tasksMu_);
    retired_.push_back(std::move(old.client));
    reapPending_.store(true);
  }
  return true;
}

void Bridge::pairingFinished(const quolink::Client* c) {
  std::lock_guard lock(mu);
  if (c != nullptr && c == client.get()) pairing_ = false;
}

std::shared_ptr<quolink::Client> Bridge::pairedClient() {
  std::lock_guard lock(mu);
  return pairing_ ? nullptr : client;
}

std::shared_ptr<quolink::Client> Bridge::getClient() {
  std::lock_guard lock(mu);
  return client;
}

Bridge::ClientSlot Bridge::takeSlot() {
  std::lock_guard lock(mu);
  return swapSlotLocked({});
}

void Bridge::retireSlot(ClientSlot slot) {
  cancelSlot(slot);
  if (slot.client) retire(std::move(slot.client));
}

void Bridge::disconnectAll() {
  stopAcknowledgingCurrent(nullptr);
  retireSlot(takeSlot());
}

void Bridge::retire(std::shared_ptr<quolink::Client> c) {
  c->Disconnect();
  std::lock_guard lock(tasksMu_);
  retired_.push_back(std::move(c));
  reapPending_.store(true);
}

void Bridge::reapRetired() {
  // Runs before every command: most find nothing to do and should not take the lock to learn it.
  if (!reapPending_.exchange(false)) return;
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
