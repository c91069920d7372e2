// The client slot: the current client, the generation of each change, and the retired clients.
#include "bridge/client_slot.h"

namespace bridge {

SlotEntry ClientSlot::swap(SlotEntry next) {
  std::lock_guard lock(mu_);
  ++generation_;
  return std::exchange(entry_, std::move(next));
}

std::shared_ptr<quolink::Client> ClientSlot::current() {
  std::lock_guard lock(mu_);
  return entry_.client;
}

std::shared_ptr<quolink::Client> ClientSlot::paired() {
  std::lock_guard lock(mu_);
  return entry_.pairing ? nullptr : entry_.client;
}

std::shared_ptr<quolink::Client> ClientSlot::ready() {
  auto c = paired();
  // Asked outside the lock: the client's own state has its own guard.
  return c && c->IsLoggedIn() ? c : nullptr;
}

bool ClientSlot::isCurrent(const quolink::Client* c) {
  std::lock_guard lock(mu_);
  return c != nullptr && c == entry_.client.get();
}

void ClientSlot::pairingFinished(const quolink::Client* c) {
  std::lock_guard lock(mu_);
  if (c != nullptr && c == entry_.client.get()) entry_.pairing = false;
}

bool ClientSlot::reportIfCurrent(const quolink::Client* c, const std::function<void()>& report) {
  std::lock_guard lock(mu_);
  if (c != nullptr && c != entry_.client.get()) return false;
  report();
  return true;
}

bool ClientSlot::clearIfCurrent(const quolink::Client* c, const std::function<void()>& report) {
  SlotEntry old;
  {
    std::lock_guard lock(mu_);
    if (c != nullptr && c != entry_.client.get()) return false;
    old = std::exchange(entry_, {});
    ++generation_;
    // Under the lock, so that whoever empties the slot next reports after this.
    if (report) report();
  }
  cancel(old);
  // The caller disconnects; the reference is kept until the client can be destroyed safely.
  if (old.client) keepRetired(std::move(old.client));
  return true;
}

std::optional<std::uint64_t> ClientSlot::generationOf(const quolink::Client* c) {
  std::lock_guard lock(mu_);
  if (c != nullptr && c != entry_.client.get()) return std::nullopt;
  return generation_;
}

bool ClientSlot::isGeneration(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  return generation == generation_;
}

void ClientSlot::cancel(const SlotEntry& entry) {
  if (entry.pairCancel) (*entry.pairCancel)();
  if (entry.cancel) (*entry.cancel)();
}

void ClientSlot::keepRetired(std::shared_ptr<quolink::Client> c) {
  std::lock_guard lock(mu_);
  retired_.push_back(std::move(c));
  reapPending_.store(true);
}

void ClientSlot::reapRetired() {
  // Runs before every command: most find nothing to do.
  if (!reapPending_.exchange(false)) return;
  std::vector<std::shared_ptr<quolink::Client>> dead;
  {
    std::lock_guard lock(mu_);
    dead.swap(retired_);
  }
  // Destroying a client joins its tasks; a pairing task may still hold a reference, in which case
  // the last one to let go destroys it (a pairing task is not one of the client's own tasks).
  dead.clear();
}

}  // namespace bridge
