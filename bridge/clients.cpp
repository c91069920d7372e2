// The bridge's clients: made here, put into the slot, replaced and retired.
//
// No request to a client, no Disconnect and no cancel function runs under the slot's lock.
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

// Only the worker puts clients into the slot. The current client stops acknowledging while still
// current: whatever it reads from then on still reaches the app until it leaves the slot and is
// dropped after that, and either way the service delivers it again to the next client, because it
// was never acknowledged.
void Bridge::stopAcknowledgingCurrent() {
  if (auto current = slot_.current()) current->StopAcknowledging();
}

void Bridge::installClient(std::shared_ptr<quolink::Client> newClient, base::CancelFunc cancel,
                           std::optional<base::CancelFunc> newPairCancel) {
  const bool pairing = newPairCancel.has_value();
  // retireBeforeSuccessor emptied the slot; whatever is there is still retired, never dropped.
  retireEntry(slot_.swap({std::move(newClient), std::move(cancel), std::move(newPairCancel), pairing}));
}

void Bridge::retireEntry(SlotEntry entry) {
  ClientSlot::cancel(entry);
  if (entry.client) retire(std::move(entry.client));
}

void Bridge::disconnectAll() {
  stopAcknowledgingCurrent();
  retireEntry(slot_.take());
}

void Bridge::retireBeforeSuccessor() {
  disconnectAll();
  slot_.reapRetired();
}

void Bridge::retire(std::shared_ptr<quolink::Client> c) {
  c->Disconnect();
  slot_.keepRetired(std::move(c));
}

}  // namespace bridge
