// UKEY2 server side on the simulator's own cryptography (OpenSSL directly).
#include "ukey2.h"

#include <fmt/format.h>

#include "emoji_tables.h"
#include "own_crypto.h"
#include "quolink/session/settings.h"
#include "quoproto/ukey.pb.h"

namespace sim {
namespace {

// Plays the server in a UKEY2 key exchange and can send deliberately odd or wrong replies to test
// a client. ReadClientInit starts a Handshake, WriteServerInit adds the server key and reply to
// it, and ReadClientFinished checks the client's commitment and derives the secrets, so they must
// run in that order on the same object. Deviations are appended to a list of problems; those that
// leave nothing to continue with also return no value. The remaining functions turn derived
// secrets into an emoji index and payload keys.
constexpr std::string_view kNextProtocol = "AES_256_CBC-HMAC_SHA256";

std::string WriteCoordinate(const std::string& c, CoordinateForm form) {
  switch (form) {
    case CoordinateForm::Prefixed: return std::string(1, '\0') + c;
    case CoordinateForm::Plain: return c;
    case CoordinateForm::Short:
      // Strips all leading zero bytes; a value of zeros alone becomes empty.
      return c.substr(c.find_first_not_of('\0') == std::string::npos ? c.size() : c.find_first_not_of('\0'));
    case CoordinateForm::Minimal: {
      // Shortest signed big-endian form: 00 00 7f becomes 7f, but 00 00 80 becomes 00 80, because
      // a leading 80 would read as negative.
      std::size_t skip = 0;
      while (skip + 1 < c.size() && c[skip] == '\0' && (static_cast<unsigned char>(c[skip + 1]) & 0x80) == 0) ++skip;
      std::string out = c.substr(skip);
      // A value that starts with its high bit set gets a zero byte in front, so a 32-byte
      // coordinate grows to 33.
      if ((static_cast<unsigned char>(out[0]) & 0x80) != 0) out.insert(out.begin(), '\0');
      return out;
    }
  }
  return c;
}

// The client writes each coordinate as 0x00 followed by the 32 bytes.
std::optional<std::string> ReadClientCoordinate(const std::string& c, char axis, std::vector<std::string>& problems) {
  if (c.size() != 33 || c[0] != '\0') {
    problems.push_back(
        fmt::format("ClientFinished key {} is {} bytes{}, expected 0x00 and 32 bytes", axis, c.size(),
                    c.empty() ? "" : fmt::format(" starting {}", static_cast<int>(static_cast<unsigned char>(c[0])))));
    // Must precede the padding below, where 33 minus the size would wrap around.
    if (c.size() > 33) return std::nullopt;
    // Pads to 33 bytes and drops the first: 30 bytes gain three zeros and lose one, giving 32.
    // With 33 bytes and a wrong prefix, just the prefix goes.
    return std::string(33 - c.size(), '\0').append(c).substr(1);
  }
  return c.substr(1);
}

}  // namespace

std::optional<Handshake> ReadClientInit(std::string_view frame, std::vector<std::string>& problems) {
  ukey::Ukey2Message outer;
  if (!outer.ParseFromString(std::string(frame))) {
    problems.push_back("ClientInit data is no Ukey2Message");
    return std::nullopt;
  }
  if (outer.message_type() != ukey::Ukey2Message::CLIENT_INIT) {
    problems.push_back(fmt::format("ClientInit frame has type {}, expected CLIENT_INIT",
                                   ukey::Ukey2Message::Type_Name(outer.message_type())));
    return std::nullopt;
  }
  ukey::Ukey2ClientInit init;
  if (!init.ParseFromString(outer.message_data())) {
    problems.push_back("ClientInit message_data is no Ukey2ClientInit");
    return std::nullopt;
  }
  // This and the next three checks note a problem and carry on, so one bad message can report
  // several.
  if (init.version() != 1) problems.push_back(fmt::format("ClientInit version {}, expected 1", init.version()));
  if (init.random().size() != 32)
    problems.push_back(fmt::format("ClientInit random is {} bytes, expected 32", init.random().size()));
  if (init.next_protocol() != kNextProtocol) {
    problems.push_back(
        fmt::format("ClientInit next_protocol {:?}, expected {:?}", init.next_protocol(), kNextProtocol));
  }
  if (init.cipher_commitments_size() != 1) {
    problems.push_back(fmt::format("ClientInit has {} cipher commitments, expected 1", init.cipher_commitments_size()));
  }
  Handshake hs;
  // Keeps the exact bytes received, because they enter the key derivation; serializing the message
  // again could give different ones.
  hs.clientInit = std::string(frame);
  for (const auto& c : init.cipher_commitments()) {
    if (c.handshake_cipher() == ukey::P256_SHA512) hs.commitment = c.commitment();
  }
  // 64 bytes is the size of a SHA-512 digest. A missing P256_SHA512 entry leaves the commitment
  // empty and fails here too.
  if (hs.commitment.size() != 64) {
    problems.push_back("ClientInit carries no 64-byte P256_SHA512 commitment");
    return std::nullopt;
  }
  return hs;
}

void WriteServerInit(Handshake& hs, CoordinateForm form, ServerInitFault fault) {
  // Short form sends a 31-byte x: draw keys until one has exactly one leading zero byte (1 in 256; a
  // second zero would make it 30 bytes).
  do {
    // Forms other than Short leave the loop after one key.
    hs.serverKey = GenerateP256();
  } while (form == CoordinateForm::Short && (hs.serverKey.x[0] != '\0' || hs.serverKey.x[1] == '\0'));
  ukey::Ukey2ServerInit init;
  init.set_version(fault == ServerInitFault::Version ? 2 : 1);
  init.set_random(RandomBytes(fault == ServerInitFault::Random ? 16 : 32));
  init.set_handshake_cipher(fault == ServerInitFault::Cipher ? ukey::CURVE25519_SHA512 : ukey::P256_SHA512);
  auto* key = init.mutable_public_key();
  key->set_type(ukey::EC_P256);
  std::string x = WriteCoordinate(hs.serverKey.x, form);
  // Short shortens x alone, since the key was drawn for its x; y keeps its full length.
  std::string y = WriteCoordinate(hs.serverKey.y, form == CoordinateForm::Short ? CoordinateForm::Plain : form);
  // Runs after the coordinates are encoded, so the first three faults replace the chosen form with
  // their own prefix.
  switch (fault) {
    case ServerInitFault::XPrefix: x = "\x01" + hs.serverKey.x; break;
    case ServerInitFault::YPrefix: y = "\x01" + hs.serverKey.y; break;
    case ServerInitFault::CoordinateSize: x = std::string(2, '\0') + hs.serverKey.x; break;
    // Flipping the lowest bit changes y by one while its length and x stay as they were.
    case ServerInitFault::NotOnCurve: y[y.size() - 1] = static_cast<char>(y[y.size() - 1] ^ 1); break;
    default: break;
  }
  key->mutable_ec_p256_public_key()->set_x(x);
  key->mutable_ec_p256_public_key()->set_y(y);
  ukey::Ukey2Message outer;
  outer.set_message_type(fault == ServerInitFault::MessageType ? ukey::Ukey2Message::CLIENT_INIT
                                                               : ukey::Ukey2Message::SERVER_INIT);
  outer.set_message_data(init.SerializeAsString());
  // Stored as the exact bytes to send, since ReadClientFinished mixes them into the secrets.
  hs.serverInit = outer.SerializeAsString();
}

std::optional<HandshakeSecrets> ReadClientFinished(const Handshake& hs, std::string_view frame,
                                                   std::vector<std::string>& problems) {
  // The hash covers the whole frame, not just the inner message, and is checked before parsing. It
  // shows that the client fixed its key before seeing the server's.
  if (!ConstantTimeEqual(SHA512(frame), hs.commitment)) {
    problems.push_back("ClientFinished does not match the ClientInit's commitment");
    return std::nullopt;
  }
  ukey::Ukey2Message outer;
  ukey::Ukey2ClientFinished finished;
  if (!outer.ParseFromString(std::string(frame)) || outer.message_type() != ukey::Ukey2Message::CLIENT_FINISH ||
      !finished.ParseFromString(outer.message_data())) {
    problems.push_back("ClientFinished data is no CLIENT_FINISH Ukey2Message with a Ukey2ClientFinished");
    return std::nullopt;
  }
  const auto& key = finished.public_key();
  if (key.type() != ukey::EC_P256 || !key.has_ec_p256_public_key()) {
    problems.push_back("ClientFinished public key is no EC_P256 key");
    return std::nullopt;
  }
  auto x = ReadClientCoordinate(key.ec_p256_public_key().x(), 'x', problems);
  // Both coordinates are read before either result is tested, so problems with x and y are
  // reported together.
  auto y = ReadClientCoordinate(key.ec_p256_public_key().y(), 'y', problems);
  if (!x || !y) return std::nullopt;
  auto shared = P256SharedSecret(hs.serverKey.d, *x, *y);
  if (!shared) {
    problems.push_back("ClientFinished public key is not a P-256 point");
    return std::nullopt;
  }
  std::string k = SHA256(*shared);
  // Both sides must join the same bytes in this order, or their secrets differ.
  std::string info = hs.clientInit + hs.serverInit;
  // The same key and info with different salts give two separate secrets.
  return HandshakeSecrets{HKDFSHA256(k, "UKEY2 v1 auth", info, 32), HKDFSHA256(k, "UKEY2 v1 next", info, 32)};
}

std::size_t VerificationIndex(std::string_view authString, int version) {
  std::uint32_t n = 0;
  // Reads up to four bytes, most significant first: 00 00 01 02 gives 258, which a table of 100
  // entries would map to 58. An empty string gives 0.
  for (std::size_t i = 0; i < 4 && i < authString.size(); ++i) n = n << 8 | static_cast<unsigned char>(authString[i]);
  return n % EmojiTable(version).size();
}

std::int32_t KeyOrderHash(std::string_view key) {
  std::uint32_t h = 1;  // unsigned arithmetic wraps exactly as the signed 32-bit rule asks
  // "ab" gives 31 * 1 + 97 = 128, then 31 * 128 + 98 = 4066. The cast through signed char makes
  // byte ff count as -1 whether or not the platform's char is signed.
  for (char c : key) h = 31 * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  return static_cast<std::int32_t>(h);
}

std::optional<PayloadKeys> DerivePayloadKeys(std::string_view nextKey, int version) {
  const std::string_view salt = quolink::UKEY2D2DSalt;
  std::string kc = HKDFSHA256(nextKey, salt, quolink::UKEY2ClientLabel, 32);
  std::string ks = HKDFSHA256(nextKey, salt, quolink::UKEY2ServerLabel, 32);
  if (version == 0) return PayloadKeys{kc, ks};
  if (version != 1) return std::nullopt;
  std::string joined(salt);
  if (KeyOrderHash(kc) < KeyOrderHash(ks)) {
    joined += kc + ks;
  } else {
    joined += ks + kc;  // equal hashes put the server key first
  }
  std::string m = SHA256(joined);
  return PayloadKeys{HKDFSHA256(m, quolink::kKeyDerivationV1AESSalt, quolink::kKeyDerivationV1AESInfo, 32),
                     HKDFSHA256(m, quolink::kKeyDerivationV1HMACSalt, quolink::kKeyDerivationV1HMACInfo, 32)};
}

}  // namespace sim
