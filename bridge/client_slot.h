// ClientSlot: at most one current client, and the clients retired from it until they can go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "bridge/ranked_mutex.h"
#include "quolink/client/client.h"

namespace bridge {

// What the slot holds for one client.
struct SlotEntry {
  std::shared_ptr<quolink::Client> client;
  std::optional<base::CancelFunc> cancel;
  std::optional<base::CancelFunc> pairCancel;
  // A Google-account pairing that has not finished: the client has its browser device and cookies
  // from the sign-in on, but the phone holds its keys only once the pairing is done; until then
  // every request would be sealed with keys the phone does not have and wait out its deadline.
  bool pairing = false;
};

// A client that leaves the slot is retired: its events are ignored, its saves discarded, and
// whoever retired it disconnects it. Retired clients are destroyed by reapRetired (on the worker,
// or at shutdown), never on their own tasks, whose threads their destructor joins.
//
// No request to a client, no Disconnect and no cancel function runs under the slot's lock; the
// reports given to reportIfCurrent and clearIfCurrent do run under it, so they may only take
// locks of a higher rank (the output's, the session document's).
class ClientSlot {
 public:
  // Puts `next` in the slot and returns what was there. Every change of the slot starts a new
  // generation.
  SlotEntry swap(SlotEntry next);
  SlotEntry take() { return swap({}); }

  std::shared_ptr<quolink::Client> current();
  // The current client unless its Google-account pairing has not finished.
  std::shared_ptr<quolink::Client> paired();
  // A current client that is logged in and not in the middle of pairing: the readiness test of the
  // commands that need a connection.
  std::shared_ptr<quolink::Client> ready();
  bool isCurrent(const quolink::Client* c);
  // The current client's pairing has finished; a client that is not current changes nothing.
  void pairingFinished(const quolink::Client* c);

  // Runs `report` under the lock when `c` is current, or without a client; true when it ran. The
  // check and the report are one step: an "unpair" that empties the slot can never come between
  // them, so nothing of the old client follows "unpaired".
  bool reportIfCurrent(const quolink::Client* c, const std::function<void()>& report);
  // Empties the slot when `c` (or, for none, any client) is current; `report` then runs before the
  // lock is let go, so a report of the client's failure can never follow what the next owner of the
  // slot reports. The old entry is cancelled and its client kept as retired; the caller disconnects.
  bool clearIfCurrent(const quolink::Client* c, const std::function<void()>& report = {});

  // The generation while `c` (or, for none, any client) is current.
  std::optional<std::uint64_t> generationOf(const quolink::Client* c);
  bool isGeneration(std::uint64_t generation);

  // A retired entry's pairing, then its lifetime; call without the lock.
  static void cancel(const SlotEntry& entry);
  // Keeps a disconnected client until reapRetired.
  void keepRetired(std::shared_ptr<quolink::Client> c);
  // Destroys retired clients; on the worker and at shutdown only.
  void reapRetired();

 private:
  RankedMutex mu_{LockRank::kClientSlot};
  SlotEntry entry_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<quolink::Client>> retired_;
  // Set as a client is retired, so that a reap with nothing to do takes no lock to learn it.
  std::atomic<bool> reapPending_{false};
};

}  // namespace bridge
