// Known-answer tests of the client's UKEY2 frames, the ServerInit checks, the emoji and the keys,
// each expected value computed here on OpenSSL directly.
#include <gtest/gtest.h>

#include <set>

#include "crypto/p256.h"
#include "openssl_ref.h"
#include "quolink/pair_google/emoji.h"
#include "quolink/pair_google/errors.h"
#include "quolink/pair_google/key_derivation.h"
#include "quolink/pair_google/pairing_session.h"
#include "quolink/session/settings.h"
#include "quoproto/ukey.pb.h"

namespace {

using namespace quolink;
using pair_google::PairingSession;
using pairref::B;
using pairref::Bytes;
using pairref::S;

// The caller supplies the key, so the test knows the scalar and the point and can compute the
// other side of the exchange itself. The pairing id, time and device are filler.
PairingSession SessionWith(const pairref::ECKey& key) {
  auto priv = crypto::PrivateKey::FromScalar(key.scalar);
  EXPECT_TRUE(priv.has_value());
  return PairingSession(base::UUID::NewRandom(), base::WallTime{}, *priv, pair_google::PrimaryDeviceID{});
}

// With x and y filled in, the defaults describe a frame the client accepts, so a case names just
// what it changes. Designated initializers must follow the order of declaration, which is why
// moving a field breaks the cases below.
struct ServerInitSpec {
  // The enum-valued fields are kept as ints and cast in Container, so a case can also hold a value
  // the enum does not name.
  int messageType = ukey::Ukey2Message::SERVER_INIT;
  int version = 1;
  int cipher = ukey::P256_SHA512;
  std::size_t randomLen = 32;
  std::string x, y;
  int verification = 0;
};

// Builds the three layers from the inside out: the ServerInit, the Ukey2Message that carries it as
// bytes, and the container whose data is that frame.
authentication::GaiaPairingResponseContainer Container(const ServerInitSpec& spec) {
  ukey::Ukey2ServerInit init;
  init.set_version(spec.version);
  // The random is a constant, so two calls with the same spec give the same data. CoordinateRules
  // relies on this when it builds the container a second time.
  init.set_random(std::string(spec.randomLen, '\x5a'));
  init.set_handshake_cipher(static_cast<ukey::Ukey2HandshakeCipher>(spec.cipher));
  init.mutable_public_key()->set_type(ukey::EC_P256);
  init.mutable_public_key()->mutable_ec_p256_public_key()->set_x(spec.x);
  init.mutable_public_key()->mutable_ec_p256_public_key()->set_y(spec.y);
  ukey::Ukey2Message frame;
  frame.set_message_type(static_cast<ukey::Ukey2Message::Type>(spec.messageType));
  frame.set_message_data(init.SerializeAsString());
  authentication::GaiaPairingResponseContainer c;
  c.set_data(frame.SerializeAsString());
  c.set_confirmedverificationcodeversion(spec.verification);
  return c;
}

TEST(D2DConstants, SaltIsSHA256OfD2DAndLabelsNameTheSides) {
  EXPECT_EQ(B(UKEY2D2DSalt), pairref::SHA256(B("D2D")));
  EXPECT_EQ(UKEY2ClientLabel, "client");
  EXPECT_EQ(UKEY2ServerLabel, "server");
  EXPECT_FALSE(kKeyDerivationV1LabelsConfirmed);
  EXPECT_NE(kPrivateAPIConfirmation.find("UNCONFIRMED"), std::string_view::npos);
}

TEST(PreparePayloads, FinishCarriesTheKeyAndInitCommitsToFinish) {
  auto key = pairref::ECKey::Generate();
  PairingSession session = SessionWith(key);
  auto payloads = session.PreparePayloads();
  ASSERT_TRUE(payloads) << payloads.error().message();
  // The returned pair is the same bytes the session keeps, init first and finish second. The
  // stored copies go into the key derivation later.
  EXPECT_EQ(payloads->first, session.InitPayload);
  EXPECT_EQ(payloads->second, session.FinishPayload);

  ukey::Ukey2Message finishFrame;
  ASSERT_TRUE(finishFrame.ParseFromString(session.FinishPayload));
  EXPECT_EQ(finishFrame.message_type(), ukey::Ukey2Message::CLIENT_FINISH);
  ukey::Ukey2ClientFinished finished;
  ASSERT_TRUE(finished.ParseFromString(finishFrame.message_data()));
  EXPECT_EQ(finished.public_key().type(), ukey::EC_P256);
  Bytes x = key.X(), y = key.Y();
  // Coordinates go out as 33 bytes, a zero byte followed by the 32 big-endian bytes. The leading
  // zero keeps a value with its top bit set positive when it is read as a signed integer.
  x.insert(x.begin(), 0);
  y.insert(y.begin(), 0);
  EXPECT_EQ(finished.public_key().ec_p256_public_key().x(), S(x));
  EXPECT_EQ(finished.public_key().ec_p256_public_key().y(), S(y));

  ukey::Ukey2Message initFrame;
  ASSERT_TRUE(initFrame.ParseFromString(session.InitPayload));
  EXPECT_EQ(initFrame.message_type(), ukey::Ukey2Message::CLIENT_INIT);
  ukey::Ukey2ClientInit init;
  ASSERT_TRUE(init.ParseFromString(initFrame.message_data()));
  EXPECT_EQ(init.version(), 1);
  EXPECT_EQ(init.random().size(), 32u);
  EXPECT_EQ(init.next_protocol(), "AES_256_CBC-HMAC_SHA256");
  ASSERT_EQ(init.cipher_commitments_size(), 1);
  EXPECT_EQ(init.cipher_commitments(0).handshake_cipher(), ukey::P256_SHA512);
  // The commitment covers the whole serialized finish frame, not just the ClientFinished inside
  // it. The finish frame must therefore exist before the init frame and must be sent byte for byte
  // as it was hashed.
  EXPECT_EQ(init.cipher_commitments(0).commitment(), S(pairref::SHA512(B(session.FinishPayload))));

  // A second session has its own random.
  PairingSession other = SessionWith(key);
  ASSERT_TRUE(other.PreparePayloads());
  ukey::Ukey2Message otherFrame;
  ukey::Ukey2ClientInit otherInit;
  ASSERT_TRUE(otherFrame.ParseFromString(other.InitPayload) && otherInit.ParseFromString(otherFrame.message_data()));
  // Both sessions use the same key, so the difference cannot come from there.
  EXPECT_NE(otherInit.random(), init.random());
}

// The whole handshake from the phone's side: shared secret, K, auth string, N, emoji, NextKey.
TEST(ProcessServerInit, DerivesTheEmojiAndNextKeyTheServerComputes) {
  // The version selects the emoji table and its modulus; the key schedule computed below is the
  // same for both.
  for (int verification : {0, 1}) {
    SCOPED_TRACE(verification);
    auto client = pairref::ECKey::Generate();
    auto server = pairref::ECKey::Generate();
    PairingSession session = SessionWith(client);
    ASSERT_TRUE(session.PreparePayloads());
    Bytes x = server.X(), y = server.Y();
    x.insert(x.begin(), 0);
    y.insert(y.begin(), 0);
    auto container = Container({.x = S(x), .y = S(y), .verification = verification});
    auto emoji = session.ProcessServerInit(container);
    ASSERT_TRUE(emoji) << emoji.error().message();

    // The server's private key with the client's point gives the same secret as the client's
    // private key with the server's point. K is the SHA-256 of that secret.
    Bytes k = pairref::SHA256(pairref::ECDH(server, client.point));
    // The transcript is the two frames as serialized, client init first. Re-encoding either one or
    // swapping them would change both derived values.
    Bytes info = B(session.InitPayload + container.data());
    // The two derivations share the secret and the info and differ in the salt alone, which keeps
    // the displayed value apart from the key.
    Bytes auth = pairref::HKDF(k, B("UKEY2 v1 auth"), info);
    Bytes next = pairref::HKDF(k, B("UKEY2 v1 next"), info);
    // N is the first four bytes of the auth string, big-endian. Each byte is widened before its
    // shift, so a first byte of 0x80 or more does not run into a sign bit.
    std::uint32_t n =
        (std::uint32_t{auth[0]} << 24) | (std::uint32_t{auth[1]} << 16) | (std::uint32_t{auth[2]} << 8) | auth[3];
    const auto& table = verification == 0 ? pair_google::VerificationEmojiV0() : pair_google::VerificationEmojiV1();
    // The table sizes are written out as 305 and 308 instead of being read from the tables, so a
    // table of the wrong length would show up here too.
    EXPECT_EQ(*emoji, table[n % (verification == 0 ? 305 : 308)]);
    EXPECT_EQ(session.NextKey, next);
    ASSERT_TRUE(session.ServerInit.has_value());
    EXPECT_EQ(session.ServerInit->data(), container.data());
  }
}

// A server key whose X starts with a zero byte, for the short-coordinate case.
pairref::ECKey KeyWithLeadingZeroX() {
  // Byte 0 of the point is the tag 0x04, so byte 1 is the first byte of X. About one key in 256
  // qualifies, so the loop usually runs a few hundred times at most.
  for (;;) {
    auto k = pairref::ECKey::Generate();
    if (k.point[1] == 0) return k;
  }
}

TEST(ProcessServerInit, CoordinateRules) {
  auto server = KeyWithLeadingZeroX();
  // X starts with a zero byte, so X.substr(1) is the same number in 31 bytes. The accepted
  // spellings below therefore all describe one server key.
  const std::string X = S(server.X()), Y = S(server.Y());
  const std::string zero(1, '\0'), one(1, '\x01');
  struct Case {
    const char* name;
    std::string x, y;
    std::string error;  // empty: accepted
  } cases[] = {
      {"33 bytes with zero prefix", zero + X, zero + Y, ""},
      {"32 bytes as they are", X, Y, ""},
      {"31 bytes left-padded", X.substr(1), Y, ""},
      {"x prefix 1", one + X, zero + Y, "server key x coordinate has unexpected prefix: 1"},
      {"y prefix 1", zero + X, one + Y, "server key y coordinate has unexpected prefix: 1"},
      {"34 bytes", zero + zero + X, Y, "invalid server key coordinate lengths: 34, 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = pairref::ECKey::Generate();
    PairingSession session = SessionWith(client);
    ASSERT_TRUE(session.PreparePayloads());
    auto emoji = session.ProcessServerInit(Container({.x = c.x, .y = c.y}));
    if (c.error.empty()) {
      ASSERT_TRUE(emoji) << emoji.error().message();
      // The same spec gives the same bytes as the container just processed. The expected key uses
      // the coordinates as they were sent, so the client must not put a normalised form into the
      // transcript.
      auto container = Container({.x = c.x, .y = c.y});
      Bytes k = pairref::SHA256(pairref::ECDH(server, client.point));
      EXPECT_EQ(session.NextKey, pairref::HKDF(k, B("UKEY2 v1 next"), B(session.InitPayload + container.data())));
    } else {
      ASSERT_FALSE(emoji);
      // The whole message is compared. The length error reports both sizes, x before y, even
      // though just one of them is out of range.
      EXPECT_EQ(emoji.error().message(), c.error);
    }
  }
}

TEST(ProcessServerInit, RejectsWhatIsNotAVersionOneP256ServerInit) {
  auto server = pairref::ECKey::Generate();
  const std::string x = S(server.X()), y = S(server.Y());
  struct Case {
    ServerInitSpec spec;
    // Holds the start of the message, since the invalid-key error goes on with a detail after the
    // colon. In that case both coordinates are 32 bytes long, so they pass the length rule and it
    // is the key itself that is refused.
    std::string error;
  } cases[] = {
      {{.version = 2, .x = x, .y = y}, "unexpected server init version: 2"},
      {{.cipher = ukey::CURVE25519_SHA512, .x = x, .y = y}, "unexpected handshake cipher: CURVE25519_SHA512"},
      {{.randomLen = 16, .x = x, .y = y}, "unexpected random length 16"},
      {{.messageType = ukey::Ukey2Message::ALERT, .x = x, .y = y}, "unexpected message type: ALERT"},
      {{.messageType = ukey::Ukey2Message::CLIENT_INIT, .x = x, .y = y}, "unexpected message type: CLIENT_INIT"},
      {{.x = x, .y = y, .verification = 2}, "unsupported verification code version 2"},
      {{.x = std::string(32, '\x01'), .y = std::string(32, '\x02')}, "invalid server key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case gets a new key and session, so a rejected frame leaves no state behind for the
    // next one.
    PairingSession session = SessionWith(pairref::ECKey::Generate());
    ASSERT_TRUE(session.PreparePayloads());
    auto emoji = session.ProcessServerInit(Container(c.spec));
    ASSERT_FALSE(emoji);
    EXPECT_EQ(emoji.error().message().substr(0, c.error.size()), c.error);
  }
  // PreparePayloads is not called here. The unmarshal error is still the one expected, so the
  // frame has to be parsed before the stored payloads matter.
  PairingSession session = SessionWith(pairref::ECKey::Generate());
  authentication::GaiaPairingResponseContainer garbage;
  // Each byte has its continuation bit set, so the first varint never ends and protobuf cannot
  // parse the data.
  garbage.set_data("\xff\xff\xff");
  auto emoji = session.ProcessServerInit(garbage);
  ASSERT_FALSE(emoji);
  EXPECT_EQ(emoji.error().message().rfind("failed to unmarshal server init message: ", 0), 0u);
}

TEST(VerificationEmoji, TablesAreBuiltAsThePhoneBuildsThem) {
  const auto& v0 = pair_google::VerificationEmojiV0();
  const auto& v1 = pair_google::VerificationEmojiV1();
  ASSERT_EQ(v0.size(), 305u);
  ASSERT_EQ(v1.size(), 308u);
  EXPECT_EQ(v0[0], "\xF0\x9F\x98\x81");                               // U+1F601
  EXPECT_EQ(v0[26], "\xF0\x9F\x98\xAE\xE2\x80\x8D\xF0\x9F\x92\xA8");  // U+1F62E U+200D U+1F4A8
  EXPECT_EQ(v0[36], "\xE2\x9D\xA4");                                  // U+2764, no variation selector
  EXPECT_EQ(v0[133], "\xF0\x9F\x8D\x9E");                             // U+1F35E, twice in V0
  // The repeated entry has to stay in V0: dropping it would shorten the table to 304 and change
  // the emoji chosen for almost any N.
  EXPECT_EQ(v0[288], v0[133]);
  EXPECT_EQ(v0[304], "\xF0\x9F\x9A\xB8");  // U+1F6B8
  // V1 has no duplicates. The 305 entries of V0, less the ten checked below and the second
  // U+1F35E, leave 294, and fourteen appended ones bring it to 308. That is why the first appended
  // entry sits at index 294.
  EXPECT_EQ(std::set<std::string>(v1.begin(), v1.end()).size(), 308u);
  for (const char* removed :
       {"\xF0\x9F\x92\xBB", "\xF0\x9F\xA4\x97", "\xF0\x9F\x92\xAC", "\xF0\x9F\x91\x8B", "\xF0\x9F\x98\x81",
        "\xF0\x9F\x98\x8E", "\xF0\x9F\x98\x87", "\xF0\x9F\xA5\xB0", "\xF0\x9F\xA4\x93", "\xF0\x9F\xA4\xA9"}) {
    EXPECT_EQ(std::count(v1.begin(), v1.end(), removed), 0) << removed;
  }
  // Order matters as much as content, because the phone and the client pick by index. These
  // entries pin the start, the seam and the end of the table.
  EXPECT_EQ(v1[0], "\xF0\x9F\x98\x85");                                // U+1F605 once U+1F601 is gone
  EXPECT_EQ(v1[294], "\xF0\x9F\x8D\x8B\xE2\x80\x8D\xF0\x9F\x9F\xA9");  // first appended: U+1F34B U+200D U+1F7E9
  EXPECT_EQ(v1[305], "\xF0\x9F\xA7\x8B");                              // twelfth appended: U+1F9CB
  EXPECT_EQ(v1[307], "\xF0\x9F\x93\x90");                              // U+1F4D0
}

TEST(VerificationEmoji, IndexIsNModuloTheTableSize) {
  // An auth string starting 00 00 01 31: N = 305.
  const std::uint32_t n = (0x00u << 24) | (0x00u << 16) | (0x01u << 8) | 0x31u;
  // 305 % 305 is 0 in the first table, while 305 % 308 stays 305 in the second, so the same N
  // gives different emoji in the two versions.
  EXPECT_EQ(*pair_google::verificationEmoji(0, n), "\xF0\x9F\x98\x81");  // V0[0], U+1F601
  EXPECT_EQ(*pair_google::verificationEmoji(1, n), "\xF0\x9F\xA7\x8B");  // V1[305], U+1F9CB
  EXPECT_EQ(*pair_google::verificationEmoji(1, 308 + 1), pair_google::VerificationEmojiV1()[1]);
  // The largest N has its top bit set and must be taken as unsigned: 4294967295 % 305 is 300,
  // where a signed reading would start from -1.
  EXPECT_EQ(*pair_google::verificationEmoji(0, 0xFFFFFFFFu), pair_google::VerificationEmojiV0()[0xFFFFFFFFu % 305]);
  auto bad = pair_google::verificationEmoji(2, n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported verification code version 2");
}

Bytes Filled(std::uint8_t b) { return Bytes(32, b); }

TEST(KeyDerivation, KeyHashReadsBytesSignedAndWraps) {
  // The inputs cover the empty key, single bytes on both sides of the sign change, and 32-byte
  // keys long enough to overflow 32 bits many times over.
  for (const Bytes& key : {Bytes{}, Bytes{0xFF}, Bytes{0x80}, Bytes{0x7F}, Filled(0x7F), Filled(0x80), Filled(0xC3),
                           pairref::SHA256(B("wrap"))}) {
    EXPECT_EQ(pair_google::keyHash(key), pairref::JavaHash(key));
  }
  EXPECT_EQ(pair_google::keyHash(Bytes{0xFF}), 30);   // 31 - 1: the byte counts as -1
  EXPECT_EQ(pair_google::keyHash(Bytes{0x80}), -97);  // 31 - 128
}

TEST(KeyDerivation, VersionOneOrdersKeysBySignedHashKsFirstWhenEqual) {
  Bytes prefix(30, 0x11);
  Bytes a = prefix, b = prefix;
  a.insert(a.end(), {0x00, 0x1F});  // same hash as b: 31 * 0 + 31 == 31 * 1 + 0
  b.insert(b.end(), {0x01, 0x00});
  ASSERT_EQ(pairref::JavaHash(a), pairref::JavaHash(b));
  struct Case {
    const char* name;
    Bytes kc, ks;
    // Follows a strict less-than on the hashes, so it is false for equal ones and the server key
    // then comes first.
    bool kcFirst;
  } cases[] = {
      // Unsigned reading would put 0x80.. after 0x01..; signed reading puts it first.
      {"signed bytes", Filled(0x80), Filled(0x01), pairref::JavaHash(Filled(0x80)) < pairref::JavaHash(Filled(0x01))},
      {"signed bytes, other side", Filled(0x01), Filled(0x80),
       pairref::JavaHash(Filled(0x01)) < pairref::JavaHash(Filled(0x80))},
      {"wrap-around", Filled(0x7F), Filled(0x7E), pairref::JavaHash(Filled(0x7F)) < pairref::JavaHash(Filled(0x7E))},
      {"equal hashes", a, b, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are told apart by value, and the mirrored cases swap the arguments, so returning
    // them in the order given would fail one of the two.
    auto [first, second] = pair_google::orderDirectionKeys(c.kc, c.ks);
    EXPECT_EQ(*first, c.kcFirst ? c.kc : c.ks);
    EXPECT_EQ(*second, c.kcFirst ? c.ks : c.kc);
  }
  EXPECT_TRUE(cases[0].kcFirst);  // the fixture really tells signed from unsigned
}

TEST(KeyDerivation, VersionsZeroAndOne) {
  const Bytes next = pairref::SHA256(B("next key"));
  const Bytes salt = pairref::SHA256(B("D2D"));
  const Bytes kc = pairref::HKDF(next, salt, B("client"));
  const Bytes ks = pairref::HKDF(next, salt, B("server"));

  auto v0 = pair_google::deriveRequestCrypto(next, 0);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->AESKey, base::SecretBytes(kc));
  EXPECT_EQ(v0->HMACKey, base::SecretBytes(ks));

  Bytes material = salt;
  const bool kcFirst = pairref::JavaHash(kc) < pairref::JavaHash(ks);
  const Bytes& first = kcFirst ? kc : ks;
  const Bytes& second = kcFirst ? ks : kc;
  material.insert(material.end(), first.begin(), first.end());
  material.insert(material.end(), second.begin(), second.end());
  const Bytes m = pairref::SHA256(material);
  auto v1 = pair_google::deriveRequestCrypto(next, 1);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->AESKey, base::SecretBytes(pairref::HKDF(m, B(kKeyDerivationV1AESSalt), B(kKeyDerivationV1AESInfo))));
  EXPECT_EQ(v1->HMACKey, base::SecretBytes(pairref::HKDF(m, B(kKeyDerivationV1HMACSalt), B(kKeyDerivationV1HMACInfo))));

  auto v2 = pair_google::deriveRequestCrypto(next, 2);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "unsupported key derivation version 2");
}

TEST(FinishErrors, EachCodeMapsToItsErrorValue) {
  using pair_google::finishPairingError;
  struct Case {
    int code;
    std::string message;
    // Null where the code has no named error value; then the message alone is checked.
    const base::Error* is;
  } cases[] = {
      {2, "pairing timed out (code: 1/2)", &pair_google::ErrPairingTimedOut},
      {3, "pairing timed out (code: 1/3)", &pair_google::ErrPairingTimedOut},
      {6, "pairing timed out (code: 1/6)", &pair_google::ErrPairingTimedOut},
      {5, "user chose incorrect emoji on phone", &pair_google::ErrIncorrectEmoji},
      {7, "user cancelled pairing on phone", &pair_google::ErrPairingCancelled},
      {27, "user cancelled pairing on phone (user chose 'this is not me' option)", &pair_google::ErrPairingCancelled},
      {13, "unknown error pairing: 1/WRONG_UKEY2_MESSAGE_TYPE", nullptr},
      {99, "unknown error pairing: 1/99", nullptr},
  };
  for (const auto& c : cases) {
    authentication::GaiaPairingResponseContainer resp;
    resp.set_finisherrortype(1);
    // The cast lets 99 through although the enum does not name it. The message then shows the
    // number, while the known but unmapped 13 shows its enum name.
    resp.set_finisherrorcode(static_cast<authentication::GaiaPairingErrorCode>(c.code));
    base::Error err = finishPairingError(resp);
    EXPECT_EQ(err.message(), c.message);
    if (c.is != nullptr) {
      EXPECT_TRUE(err.Is(*c.is)) << c.code;
    }
    // An error reported by the phone must stay distinguishable from the client's own init timeout.
    EXPECT_FALSE(err.Is(pair_google::ErrPairingInitTimeout));
  }
}

TEST(FinishErrors, JoinedErrorsStayRecognisable) {
  base::Error joined =
      pair_google::JoinErrors(pair_google::ErrPairingInitTimeout, pair_google::ErrPhoneNotSeenRecently);
  EXPECT_EQ(joined.message(), "client init timed out (phone hasn't been seen recently)");
  // Joining must keep the identity of both parts, so callers can test for either one, and an error
  // that was not joined must not match.
  EXPECT_TRUE(joined.Is(pair_google::ErrPairingInitTimeout));
  EXPECT_TRUE(joined.Is(pair_google::ErrPhoneNotSeenRecently));
  EXPECT_FALSE(joined.Is(pair_google::ErrHadMultipleDevices));
}

}  // namespace
