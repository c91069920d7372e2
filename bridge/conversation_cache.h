// ConversationCache: what the bridge knows of each conversation (participants, SIM, RCS flag),
// from listings and updates, for labelling messages and addressing sends.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "bridge/ranked_mutex.h"
#include "quoproto/conversations.pb.h"

namespace bridge {

// Read by the worker and by the client's tasks; the lock is held only for the lookup itself.
class ConversationCache {
 public:
  void put(const conversations::Conversation& conv);
  void erase(const std::string& id);
  // Calls fn with the conversation `id`, or nullptr when none is known, under the lock: fn must
  // only read it.
  template <class Fn>
  auto with(const std::string& id, Fn&& fn) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    return fn(it == byId_.end() ? nullptr : &it->second);
  }

 private:
  RankedMutex mu_{LockRank::kConversations};
  std::map<std::string, conversations::Conversation> byId_;
};

}  // namespace bridge
