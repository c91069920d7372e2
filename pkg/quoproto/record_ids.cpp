// The ids a wire record may carry in either of two fields.
#include "quoproto/record_ids.h"

namespace quolink::quoproto {

const std::string& MessageIDOf(const conversations::Message& m) {
  return m.messageid().empty() ? m.anothermessageid().messageid() : m.messageid();
}

const std::string& ConversationIDOf(const conversations::Message& m) {
  return m.conversationid().empty() ? m.somekindofgroupid().conversationid() : m.conversationid();
}

}  // namespace quolink::quoproto
