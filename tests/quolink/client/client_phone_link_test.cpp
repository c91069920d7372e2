// The SendMessage envelope and the AckMessages request, built from a session's state.
#include "quolink/client/client_phone_link.h"

#include <gtest/gtest.h>

#include "quoproto/client.pb.h"

namespace quolink {
namespace {

constexpr std::int64_t kTokenTTL = 86400000000;

std::shared_ptr<AuthData> Session(bool googleAccount) {
  auto auth = NewAuthData();
  TachyonToken token;
  token.TachyonAuthToken = base::SecretBytes(std::string_view("token-bytes"));
  token.TachyonTTL = kTokenTTL;
  auth->SetToken(token);
  authentication::Device mobile;
  mobile.set_sourceid("phone-1");
  auth->SetMobile(mobile);
  authentication::Device browser;
  browser.set_sourceid("browser-1");
  auth->SetBrowser(browser);
  if (googleAccount) auth->SetDestRegID(*base::UUID::Parse("0b9b1b9e-6c1d-4f7e-9d1e-3c2b1a090807"));
  return auth;
}

rpc::OutgoingRPCData Inner(const rpc::OutgoingRPCMessage& envelope) {
  rpc::OutgoingRPCData inner;
  EXPECT_TRUE(inner.ParseFromString(envelope.data().messagedata()));
  return inner;
}

TEST(PhoneEnvelopeTest, Fields) {
  client::ListMessagesRequest payload;
  payload.set_conversationid("conv-7");
  payload.set_count(20);

  struct Case {
    const char* name;
    bool googleAccount;
    PhoneRequestParams params;
    std::int64_t ttl;
    std::size_t destIDs;
    rpc::MessageType type;
  };
  PhoneRequestParams plain;
  plain.Action = rpc::LIST_MESSAGES;
  plain.Payload = &payload;
  PhoneRequestParams noTTL = plain;
  noTTL.NoDefaultTTL = true;
  PhoneRequestParams overridden = noTTL;
  overridden.TTLOverride = 300000000;
  PhoneRequestParams annotation = plain;
  annotation.MessageType = rpc::BUGLE_ANNOTATION;
  const Case cases[] = {
      {"QR session, token TTL", false, plain, kTokenTTL, 0, rpc::BUGLE_MESSAGE},
      {"Google-account session names the phone's registration", true, plain, kTokenTTL, 1, rpc::BUGLE_MESSAGE},
      {"no default TTL", false, noTTL, 0, 0, rpc::BUGLE_MESSAGE},
      {"override wins over NoDefaultTTL", false, overridden, 300000000, 0, rpc::BUGLE_MESSAGE},
      {"message type passed through", false, annotation, kTokenTTL, 0, rpc::BUGLE_ANNOTATION},
  };
  for (const auto& c : cases) {
    auto auth = Session(c.googleAccount);
    auto envelope = buildOutgoingEnvelope(*auth, c.params, "req-1", "session-1");
    ASSERT_TRUE(envelope) << c.name << ": " << envelope.error().message();
    EXPECT_EQ(envelope->ttl(), c.ttl) << c.name;
    ASSERT_EQ(static_cast<std::size_t>(envelope->destregistrationids_size()), c.destIDs) << c.name;
    if (c.destIDs == 1) {
      EXPECT_EQ(envelope->destregistrationids(0), "0b9b1b9e-6c1d-4f7e-9d1e-3c2b1a090807");
    }
    EXPECT_EQ(envelope->mobile().sourceid(), "phone-1") << c.name;
    EXPECT_EQ(envelope->data().requestid(), "req-1") << c.name;
    EXPECT_EQ(envelope->data().bugleroute(), rpc::DataEvent) << c.name;
    EXPECT_TRUE(envelope->data().messagetypedata().has_emptyarr()) << c.name;
    EXPECT_EQ(envelope->data().messagetypedata().messagetype(), c.type) << c.name;
    EXPECT_EQ(envelope->auth().requestid(), "req-1") << c.name;
    EXPECT_EQ(envelope->auth().tachyonauthtoken(), "token-bytes") << c.name;
    EXPECT_TRUE(envelope->auth().has_configversion()) << c.name;

    auto inner = Inner(*envelope);
    EXPECT_EQ(inner.requestid(), "req-1") << c.name;
    EXPECT_EQ(inner.action(), rpc::LIST_MESSAGES) << c.name;
    EXPECT_EQ(inner.sessionid(), "session-1") << c.name;
    EXPECT_TRUE(inner.unencryptedprotodata().empty()) << c.name;
    // The payload is sealed with the session's own keys.
    const std::string& sealed = inner.encryptedprotodata();
    auto opened = auth->RequestCrypto()->Decrypt(base::Bytes(sealed.begin(), sealed.end()));
    ASSERT_TRUE(opened) << c.name;
    client::ListMessagesRequest back;
    ASSERT_TRUE(back.ParseFromArray(opened->data(), static_cast<int>(opened->size()))) << c.name;
    EXPECT_EQ(back.conversationid(), "conv-7") << c.name;
  }
}

TEST(PhoneEnvelopeTest, PayloadForms) {
  auto auth = Session(false);
  client::MessageReadRequest payload;
  payload.set_conversationid("c");

  PhoneRequestParams updates;  // SetActiveSession: no payload, no TTL
  updates.Action = rpc::GET_UPDATES;
  updates.NoDefaultTTL = true;
  auto envelope = buildOutgoingEnvelope(*auth, updates, "s", "s");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->ttl(), 0);
  EXPECT_TRUE(Inner(*envelope).encryptedprotodata().empty());
  EXPECT_TRUE(Inner(*envelope).unencryptedprotodata().empty());

  PhoneRequestParams unencrypted;
  unencrypted.Action = rpc::MESSAGE_READ;
  unencrypted.Payload = &payload;
  unencrypted.Unencrypted = true;
  envelope = buildOutgoingEnvelope(*auth, unencrypted, "u", "");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(Inner(*envelope).unencryptedprotodata(), payload.SerializeAsString());
  EXPECT_TRUE(Inner(*envelope).encryptedprotodata().empty());

  auth->SetRequestCrypto(std::nullopt);
  unencrypted.Unencrypted = false;
  envelope = buildOutgoingEnvelope(*auth, unencrypted, "k", "");
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().message(), "failed to encrypt request payload: no payload keys");
}

TEST(PhoneEnvelopeTest, AckRequest) {
  for (bool googleAccount : {false, true}) {
    auto auth = Session(googleAccount);
    auto request = buildAckRequest(*auth, {"m1", "m2", "m1"});
    EXPECT_EQ(request.authdata().requestid().size(), 36U);
    EXPECT_EQ(request.authdata().tachyonauthtoken(), "token-bytes");
    EXPECT_EQ(request.authdata().network(), googleAccount ? "GDitto" : "");
    EXPECT_TRUE(request.authdata().has_configversion());
    EXPECT_TRUE(request.has_emptyarr());
    ASSERT_EQ(request.acks_size(), 3);
    EXPECT_EQ(request.acks(0).requestid(), "m1");
    EXPECT_EQ(request.acks(1).requestid(), "m2");
    EXPECT_EQ(request.acks(2).requestid(), "m1");
    EXPECT_EQ(request.acks(1).device().sourceid(), "browser-1");
  }
  auto auth = Session(false);
  EXPECT_NE(buildAckRequest(*auth, {"a"}).authdata().requestid(), buildAckRequest(*auth, {"a"}).authdata().requestid());
}

}  // namespace
}  // namespace quolink
