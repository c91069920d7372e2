// Builds generated messages by full type name from protobuf text format, for table-driven tests.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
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

}  // namespace pblite_test
