// Checks of the generated schema through reflection: marked fields, imports, syntax and kinds.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pblite/pblite.pb.h"
#include "quoproto/client.pb.h"
#include "quoproto/config.pb.h"
#include "quoproto/rpc.pb.h"
#include "quoproto/ukey.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Every schema file, keyed by proto package, reached from the files nothing else imports.
std::map<std::string, const FileDescriptor*> SchemaFiles() {
  std::map<std::string, const FileDescriptor*> files;
  std::function<void(const FileDescriptor*)> visit = [&](const FileDescriptor* file) {
    const std::string package(file->package());
    if (package == "google.protobuf" || files.count(package)) return;
    files[package] = file;
    for (int i = 0; i < file->dependency_count(); ++i) visit(file->dependency(i));
  };
  for (const auto* root : {rpc::OutgoingRPCMessage::descriptor()->file(), client::Cursor::descriptor()->file(),
                           ukey::Ukey2Message::descriptor()->file(), config::Config::descriptor()->file()}) {
    visit(root);
  }
  return files;
}

// The schema as written, read through the descriptor protos: the descriptors' own accessors for the
// syntax and the optional keyword are gone or private in newer protobuf versions.
google::protobuf::FileDescriptorProto DescribedFile(const FileDescriptor* file) {
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto;
}

bool HasOptionalKeyword(const FieldDescriptor* field) {
  google::protobuf::FieldDescriptorProto proto;
  field->CopyTo(&proto);
  return proto.proto3_optional();
}

// Calls fn for the message's own fields first, then goes depth first through its nested types, so
// a field such as SignInGaiaRequest.Inner.someData is reached through its outer message. The entry
// types protobuf generates for map fields are nested types too, so their key and value fields are
// visited as well.
void ForEachField(const Descriptor* message, const std::function<void(const FieldDescriptor*)>& fn) {
  for (int i = 0; i < message->field_count(); ++i) fn(message->field(i));
  for (int i = 0; i < message->nested_type_count(); ++i) ForEachField(message->nested_type(i), fn);
}

// Goes through the packages in name order, since the map is sorted. The descriptors belong to the
// generated pool and not to the map, so fn may keep the pointers after the walk.
void ForEachSchemaField(const std::function<void(const FieldDescriptor*)>& fn) {
  for (const auto& [package, file] : SchemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) ForEachField(file->message_type(i), fn);
  }
}

TEST(Schema, OneProto3FilePerPackageWithTheListedImports) {
  const std::map<std::string, std::set<std::string>> want = {
      {"rpc", {"authentication", "util", "pblite"}},
      {"authentication", {"util", "pblite"}},
      {"conversations", {"settings"}},
      {"events", {"conversations", "authentication", "settings"}},
      {"client", {"conversations", "authentication", "settings", "util", "events"}},
      {"util", {}},
      {"settings", {}},
      {"ukey", {}},
      {"config", {}},
      {"pblite", {"google.protobuf"}},
  };
  const auto files = SchemaFiles();
  ASSERT_EQ(files.size(), want.size());
  for (const auto& [package, imports] : want) {
    ASSERT_TRUE(files.count(package)) << package;
    const FileDescriptor* file = files.at(package);
    EXPECT_EQ(DescribedFile(file).syntax(), "proto3") << package;
    const std::string name(file->name());
    EXPECT_EQ(name.substr(name.rfind('/') + 1), package + ".proto");
    std::set<std::string> got;
    for (int i = 0; i < file->dependency_count(); ++i) got.insert(std::string(file->dependency(i)->package()));
    EXPECT_EQ(got, imports) << package;
  }
}

TEST(Schema, OptionIsAProto3OptionalBoolExtension) {
  const FieldDescriptor* option =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName("pblite.pblite_binary");
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->full_name(), "pblite.pblite_binary");
  EXPECT_EQ(option->number(), 50000);
  EXPECT_EQ(option->type(), FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(option->containing_type()->full_name(), "google.protobuf.FieldOptions");
  EXPECT_TRUE(HasOptionalKeyword(option));
}

TEST(Schema, ExactlyTheListedFieldsAreMarked) {
  std::set<std::string> marked;
  ForEachSchemaField([&](const FieldDescriptor* field) {
    if (field->options().GetExtension(pblite::pblite_binary)) marked.insert(std::string(field->full_name()));
  });
  EXPECT_EQ(marked, (std::set<std::string>{
                        "rpc.OutgoingRPCMessage.destRegistrationIDs",
                        "authentication.SignInGaiaRequest.Inner.someData",
                        "authentication.SignInGaiaResponse.maybeBrowserUUID",
                        "authentication.RPCGaiaData.UnknownContainer.Item2.Item1.destOrSourceUUID",
                        "authentication.RPCGaiaData.UnknownContainer.Item4.destOrSourceUUID",
                        "authentication.RPCGaiaData.UnknownContainer.Item4.item8",
                    }));
}

TEST(Schema, OnlyOneFieldHasAKindWithoutAPbliteForm) {
  std::vector<std::string> odd;
  ForEachSchemaField([&](const FieldDescriptor* field) {
    switch (field->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_BOOL:
      case FieldDescriptor::TYPE_ENUM:
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
        if (!field->is_map()) return;
        break;
      default: break;
    }
    odd.push_back(std::string(field->full_name()));
  });
  EXPECT_EQ(odd, std::vector<std::string>{"client.ThumbnailData.MysteriousData.maybeAHash"});
}

TEST(Schema, EnumSizesAndAnchorValues) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The number of declared names, not the highest number: MessageStatusType has 128 values, yet
  // one of them is numbered 300.
  const std::map<std::string, int> sizes = {
      {"rpc.ActionType", 55},
      {"conversations.MessageStatusType", 128},
      {"conversations.IdentifierType", 24},
      {"conversations.MediaFormats", 44},
      {"authentication.GaiaPairingErrorCode", 36},
      {"events.AlertType", 28},
  };
  for (const auto& [name, size] : sizes) {
    const auto* e = pool->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->value_count(), size) << name;
  }
  // Protobuf scopes enum values beside their type and not inside it, so the names carry the
  // package but no enum name. These numbers catch a renumbering that leaves the sizes above
  // unchanged.
  const std::map<std::string, int> anchors = {
      {"conversations.OUTGOING_DRAFT", 3},
      {"conversations.OUTGOING_DISPLAYED", 11},
      {"conversations.OUTGOING_SCHEDULED", 16},
      {"conversations.OUTGOING_DELETED", 23},
      {"conversations.INCOMING_DELETED", 117},
      {"conversations.MESSAGE_DELETED", 300},
      {"conversations.MESSAGE_STATUS_TOMBSTONE_RBM_INCOMING_CONVERSATION_CREATED", 279},
      {"conversations.PHONE_TOLL_FREE", 23},
      {"conversations.CAL_APPLICATION_HBSVCS", 43},
      {"rpc.FETCH_DESTINATIONS_TO_CONVERSATIONS", 56},
      {"authentication.CLIENT_ATTESTATION_REVISION_MISMATCH", 35},
  };
  for (const auto& [name, number] : anchors) {
    const auto* v = pool->FindEnumValueByName(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->number(), number) << name;
  }
}

TEST(Schema, ExplicitPresenceWhereListedAsOptional) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* name : {"rpc.LongPollingPayload.data", "rpc.StartAckMessage.count",
                           "client.ReceiveMessagesRequest.unknown", "client.ListConversationsResponse.cursorBytes",
                           "authentication.RegisterRefreshRequest.Parameters.moreParameters",
                           "conversations.MessageInfo.actionMessageID", "settings.SIMCard.RCSChats"}) {
    const auto* field = pool->FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_TRUE(HasOptionalKeyword(field)) << name;
  }
  const auto* plain = pool->FindFieldByName("client.Cursor.lastItemTimestamp");
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->has_presence());
  EXPECT_FALSE(HasOptionalKeyword(plain));
}

}  // namespace
