// decryptInternalMessage by route, with real payload keys, and the dedup hash.
#include "quolink/incoming/incoming_decode.h"

#include <gtest/gtest.h>

#include <vector>

#include "quolink/session/auth_data.h"
#include "quoproto/client.pb.h"

namespace quolink {
namespace {

// Encrypts with whichever helper is passed in, so a payload sealed with otherKeys is one that
// Decode, working with keys, has to reject. A failed encryption is recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value, and returning an empty string then
// avoids reading a missing result.
std::string Seal(const crypto::AESCTRHelper& keys, const std::string& plain) {
  auto sealed = keys.Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  EXPECT_TRUE(sealed);
  return sealed ? std::string(sealed->begin(), sealed->end()) : std::string();
}

// Nests the payload fields in a serialized RPCMessageData, which becomes the messagedata bytes of
// the outer message, so the decoder parses one record inside another.
rpc::IncomingRPCMessage DataEvent(rpc::ActionType action, const std::string& encrypted,
                                  const std::string& encrypted2 = "", const std::string& unencrypted = "") {
  rpc::RPCMessageData data;
  data.set_sessionid("req-1");
  data.set_action(action);
  data.set_encrypteddata(encrypted);
  data.set_encrypteddata2(encrypted2);
  data.set_unencrypteddata(unencrypted);
  rpc::IncomingRPCMessage msg;
  msg.set_responseid("resp-1");
  msg.set_bugleroute(rpc::DataEvent);
  msg.set_messagedata(data.SerializeAsString());
  return msg;
}

// gtest builds a new fixture for each test, so key sets and emitted events do not carry over
// between tests. Within one test they do, and a loop must clear emitted itself.
class IncomingDecodeTest : public ::testing::Test {
 protected:
  crypto::AESCTRHelper keys = *NewAuthData()->RequestCrypto();
  crypto::AESCTRHelper otherKeys = *NewAuthData()->RequestCrypto();
  std::vector<events::Event> emitted;
  std::function<void(const events::Event&)> emit = [this](const events::Event& e) { emitted.push_back(e); };

  // The decoder fills the record in place. On failure the error is passed on and the partly filled
  // record is dropped, so a test sees either a complete record or an error.
  base::Result<IncomingRPCMessage> Decode(const rpc::IncomingRPCMessage& msg) {
    IncomingRPCMessage record;
    record.Wire = msg;
    if (auto st = decryptInternalMessage(record, keys, base::Logger::Nop(), emit); !st) return base::Fail(st.error());
    return record;
  }
};

TEST_F(IncomingDecodeTest, AnswerIsDecryptedParsedAndCompleted) {
  client::ListMessagesResponse answer;
  answer.add_messages()->mutable_anothermessageid()->set_messageid("m1");
  const std::string plain = answer.SerializeAsString();
  auto got = Decode(DataEvent(rpc::LIST_MESSAGES, Seal(keys, plain)));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Message);
  EXPECT_EQ(got->Message->sessionid(), "req-1");
  EXPECT_EQ(got->DecryptedData, plain);
  ASSERT_TRUE(got->DecryptedMessage);
  // The descriptor check has to come first and stop the test, because the static_cast below is
  // unchecked and would be undefined on another record type.
  ASSERT_EQ(got->DecryptedMessage->GetDescriptor(), client::ListMessagesResponse::descriptor());
  // Only anotherMessageID was set to m1 before sealing, so finding m1 in messageid shows that
  // decoding also completes missing ids. DecryptedData still equals the bytes as they were sent.
  EXPECT_EQ(static_cast<const client::ListMessagesResponse&>(*got->DecryptedMessage).messages(0).messageid(), "m1");
}

TEST_F(IncomingDecodeTest, ActionWithoutRecordIsDecryptedOnly) {
  auto got = Decode(DataEvent(rpc::MESSAGE_READ, Seal(keys, "\x0a\x01x")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DecryptedData, "\x0a\x01x");
  EXPECT_FALSE(got->DecryptedMessage);
}

TEST_F(IncomingDecodeTest, UnencryptedNoticeKeepsAnEmptyRecord) {
  // The length is given explicitly because the second byte is zero and would otherwise end the
  // string after one byte.
  auto got = Decode(DataEvent(rpc::GET_UPDATES, "", "", std::string("\x72\x00", 2)));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->DecryptedData);
  ASSERT_TRUE(got->DecryptedMessage);
  EXPECT_EQ(got->DecryptedMessage->GetDescriptor()->full_name(), "events.UpdateEvents");
}

TEST_F(IncomingDecodeTest, Failures) {
  rpc::IncomingRPCMessage badData;
  badData.set_bugleroute(rpc::DataEvent);
  // Each 0xff byte has the varint continuation bit set, so the first protobuf tag never ends and
  // parsing fails whatever the record type.
  badData.set_messagedata("\xff\xff\xff");
  rpc::IncomingRPCMessage badRoute;
  badRoute.set_bugleroute(static_cast<rpc::BugleRoute>(5));
  rpc::IncomingRPCMessage badPair;
  badPair.set_bugleroute(rpc::PairEvent);
  badPair.set_messagedata("\xff\xff\xff");
  struct Case {
    const char* name;
    rpc::IncomingRPCMessage msg;
    std::string message;
  };
  // Messages are compared in full, since their prefix tells which step failed: decryption of the
  // first or second field, parsing of the payload, or parsing of the route data.
  const Case cases[] = {
      {"HMAC mismatch", DataEvent(rpc::SEND_MESSAGE, Seal(otherKeys, "x")),
       "failed to decrypt data event: HMAC mismatch"},
      {"second field, HMAC mismatch", DataEvent(rpc::GET_UPDATES, "", Seal(otherKeys, "x")),
       "failed to decrypt field 2 in data event: HMAC mismatch"},
      {"payload that is not its record", DataEvent(rpc::LIST_MESSAGES, Seal(keys, "\xff\xff\xff")),
       "failed to decode decrypted data event: cannot parse client.ListMessagesResponse"},
      {"route data that is not RPCMessageData", badData,
       "failed to decode data event: cannot parse rpc.RPCMessageData"},
      {"pair data that is not RPCPairData", badPair, "failed to decode pair event: cannot parse events.RPCPairData"},
      {"unknown route", badRoute, "unknown bugle route 5"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.msg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // Besides the text, the original cause must survive the added prefix, so that callers can test
  // for it with Is.
  auto mismatch = Decode(DataEvent(rpc::SEND_MESSAGE, Seal(otherKeys, "x")));
  EXPECT_TRUE(mismatch.error().Is(crypto::ErrHMACMismatch));
}

TEST_F(IncomingDecodeTest, PairRoute) {
  ::events::RPCPairData pair;
  // Calling the mutable accessor is enough to make the empty submessage present, and that presence
  // survives serialization.
  pair.mutable_revoked();
  rpc::IncomingRPCMessage msg;
  msg.set_bugleroute(rpc::PairEvent);
  msg.set_messagedata(pair.SerializeAsString());
  auto got = Decode(msg);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Pair);
  EXPECT_TRUE(got->Pair->has_revoked());
  EXPECT_FALSE(got->Message);
}

// An account containing an at sign gives exactly one AccountChange marked IsFake, while one
// without it decodes successfully but emits nothing.
TEST_F(IncomingDecodeTest, AccountChangeFromTheSecondField) {
  for (const char* account : {"someone@example.com", "no at sign"}) {
    emitted.clear();
    ::events::EncryptedData2Container container;
    container.mutable_accountchange()->set_account(account);
    auto got = Decode(DataEvent(rpc::GET_UPDATES, "", Seal(keys, container.SerializeAsString())));
    ASSERT_TRUE(got) << account;
    ASSERT_TRUE(got->DecryptedMessage);
    EXPECT_EQ(got->DecryptedMessage->ByteSizeLong(), 0U) << "the parsed record stays empty";
    if (std::string_view(account).find('@') == std::string_view::npos) {
      EXPECT_TRUE(emitted.empty());
      continue;
    }
    ASSERT_EQ(emitted.size(), 1U);
    const auto* change = std::get_if<events::AccountChange>(&emitted[0]);
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->IsFake);
    EXPECT_EQ(change->Event.account(), account);
  }
}

TEST(UpdateHashTest, IsSHA256OfTheWholeEvent) {
  const auto h = updateHash("abc");
  // The digest has 32 bytes, so indexes 0, 1 and 31 pin both of its ends.
  EXPECT_EQ(h[0], 0xba);
  EXPECT_EQ(h[1], 0x78);
  EXPECT_EQ(h[31], 0xad);
  EXPECT_NE(updateHash("abd"), h);
}

}  // namespace
}  // namespace quolink
