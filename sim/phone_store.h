// The simulated phone's conversations and messages, as the phone's own database would hold them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "quoproto/client.pb.h"
#include "quoproto/conversations.pb.h"

namespace sim {

// A message of the fixture format (see README) in conversation `conv`; `from` is resolved against its
// participants, "me" being `selfID`. Throws nlohmann::json exceptions for ill-typed fields and
// std::invalid_argument for an unknown sender or a bad key.
conversations::Message MessageFromSpec(const nlohmann::json& spec, const conversations::Conversation& conv,
                                       const std::string& selfID, std::int64_t defaultTimestamp);

// One thread-safe store; every call takes the lock, so answers are consistent snapshots.
class PhoneStore {
 public:
  PhoneStore();

  // Replaces the content with the built-in demo set.
  void LoadDemo();
  // Replaces the content with a fixture (see README); on error the store is left unchanged.
  base::Status LoadFixture(const nlohmann::json& fixture);
  base::Status LoadFixtureFile(const std::string& path);

  nlohmann::json ToJSON();
  std::string SelfNumber();
  bool IsDefaultSMSApp();
  void SetDefaultSMSApp(bool on);

  client::ListConversationsResponse ListConversations(const client::ListConversationsRequest& req);
  client::ListMessagesResponse ListMessages(const client::ListMessagesRequest& req);
  // Stores an outgoing message; the stored message when the conversation exists.
  std::optional<conversations::Message> Send(const client::SendMessageRequest& req);
  // Stores a message the phone received from someone else.
  std::optional<conversations::Message> Receive(const std::string& conversationID, const std::string& participantID,
                                                const std::string& text);
  // Stores a message given in the fixture format (id and timestamp made up when absent).
  base::Result<conversations::Message> Insert(const std::string& conversationID, const nlohmann::json& spec);
  // Adds a participant's reaction to a stored message; the message after the change.
  std::optional<conversations::Message> AddReaction(const std::string& messageID, const std::string& participantID,
                                                    const std::string& emoji);
  // Removes a message the way the phone reports it: the removed message with a deleted status.
  std::optional<conversations::Message> RemoveAsDeleted(const std::string& messageID);
  client::GetOrCreateConversationResponse GetOrCreate(const client::GetOrCreateConversationRequest& req);
  // The conversation after the change, when it existed.
  std::optional<conversations::Conversation> Update(const client::UpdateConversationRequest& req);
  std::optional<conversations::Message> React(const client::SendReactionRequest& req);
  bool DeleteMessage(const std::string& messageID);
  bool MarkRead(const std::string& conversationID);
  std::optional<conversations::Conversation> Conversation(const std::string& conversationID);
  std::optional<conversations::Message> Message(const std::string& messageID);

 private:
  struct Conv {
    conversations::Conversation record;
    std::vector<conversations::Message> messages;  // oldest first
  };
  Conv* FindLocked(const std::string& conversationID);
  conversations::Message* FindMessageLocked(const std::string& messageID, Conv** owner);
  void TouchLocked(Conv& conv, const conversations::Message& latest);
  void RetouchAfterDeletionLocked(Conv& conv);
  std::string NextIDLocked(const char* prefix);
  std::int64_t NowMicrosLocked();

  std::mutex mu_;
  std::vector<Conv> convs_;
  std::string selfNumber_;
  std::string selfParticipantID_;
  bool defaultSMSApp_ = true;
  std::uint64_t nextID_ = 1;
  std::int64_t clock_ = 0;  // last timestamp handed out, to keep them strictly increasing
};

}  // namespace sim
