// Builds generated messages by full type name from protobuf text format, for table-driven tests.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pblite_test {

// Creates an empty message from its full type name, and FromText fills one from text format. Only
// types whose generated code is linked into the test can be found. The caller owns the result.
inline std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& type) {
  const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (descriptor == nullptr) {
    ADD_FAILURE() << "no generated message " << type;
    return nullptr;
  }
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

inline std::unique_ptr<google::protobuf::Message> FromText(const std::string& type, const std::string& text) {
  auto message = NewMessage(type);
  if (message && !google::protobuf::TextFormat::ParseFromString(text, message.get())) {
    ADD_FAILURE() << "bad text format for " << type << ": " << text;
  }
  // After a parse error the message is still returned, so a null check in the caller catches only
  // an unknown type; the recorded failure marks the test.
  return message;
}

// Whether `message` holds exactly the fields of `text` (text format of the same type). Compares
// fields, not debug text, whose form protobuf does not keep stable; a failure names the fields that
// differ.
inline ::testing::AssertionResult HoldsFields(const google::protobuf::Message& message, const std::string& text) {
  auto want = FromText(std::string(message.GetDescriptor()->full_name()), text);
  if (!want) return ::testing::AssertionFailure() << "no message to compare with";
  std::string differences;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&differences);
  if (differencer.Compare(message, *want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fields differ from \"" << text << "\":\n" << differences;
}

}  // namespace pblite_test
