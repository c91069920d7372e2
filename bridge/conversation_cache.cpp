// The conversation cache's updates.
#include "bridge/conversation_cache.h"

namespace bridge {

void ConversationCache::put(const conversations::Conversation& conv) {
  std::lock_guard lock(mu_);
  byId_[conv.conversationid()] = conv;
}

void ConversationCache::erase(const std::string& id) {
  std::lock_guard lock(mu_);
  byId_.erase(id);
}

}  // namespace bridge
