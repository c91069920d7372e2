// The client's UKEY2 frames, the checks on the phone's ServerInit, and the verification emoji.
#include "quolink/pair_google/pairing_session.h"

#include <fmt/format.h>

#include "crypto/generate.h"
#include "crypto/hash.h"
#include "quolink/pair_google/emoji.h"
#include "quolink/pair_google/key_derivation.h"
#include "quoproto/ukey.pb.h"

namespace quolink::pair_google {
namespace {

// Carries out the client's side of the UKEY2 handshake on P-256. PreparePayloads must run first:
// it builds both client frames and keeps them in the session. ProcessServerInit then checks the
// phone's frame, computes the shared secret and derives two values from it and the exchanged init
// frames: an auth string that becomes the emoji, and NextKey, from which the payload keys are
// later derived.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A coordinate as the frame carries it: 33 bytes must start with a zero byte, which is dropped.
base::Result<std::string> StripCoordinate(std::string c, char axis) {
  // Shorter and longer values pass through unchanged; the caller checks the length. A 33-byte
  // value starting with 0x00 comes back as 32 bytes, while one starting with 0x01 fails.
  if (c.size() == 33) {
    if (c[0] != 0) {
      return base::Fail(base::Error::New(fmt::format("server key {} coordinate has unexpected prefix: {}", axis,
                                                     static_cast<int>(static_cast<std::uint8_t>(c[0])))));
    }
    c.erase(0, 1);
  }
  return c;
}

}  // namespace

PairingSession NewPairingSession(PrimaryDeviceID device, base::Clock& clock) {
  return PairingSession(base::UUID::NewRandom(), clock.Now(), crypto::PrivateKey::Generate(), std::move(device));
}

// The finish frame is built before the init frame because the init frame commits to its hash.
base::Result<std::pair<std::string, std::string>> PairingSession::PreparePayloads() {
  const base::Bytes point = PairingKeyDSA.Public().Uncompressed();  // 0x04 || X || Y
  ukey::GenericPublicKey pub;
  pub.set_type(ukey::EC_P256);
  // The phone reads the coordinates as signed big integers, hence the leading zero byte.
  auto* ec = pub.mutable_ec_p256_public_key();
  std::string x(33, '\0');
  std::string y(33, '\0');
  // Byte 0 of the point is the format marker, so X is bytes 1 to 32 and Y bytes 33 to 64. Each is
  // copied behind the zero byte already in place.
  std::copy(point.begin() + 1, point.begin() + 33, x.begin() + 1);
  std::copy(point.begin() + 33, point.end(), y.begin() + 1);
  ec->set_x(std::move(x));
  ec->set_y(std::move(y));

  ukey::Ukey2ClientFinished finished;
  *finished.mutable_public_key() = pub;
  ukey::Ukey2Message finishMsg;
  finishMsg.set_message_type(ukey::Ukey2Message::CLIENT_FINISH);
  if (!finished.SerializeToString(finishMsg.mutable_message_data())) {
    return base::Fail(
        base::Error::Wrap("failed to marshal finish payload", base::Error::New("proto: encoding failed")));
  }
  std::string finishPayload;
  if (!finishMsg.SerializeToString(&finishPayload)) {
    return base::Fail(
        base::Error::Wrap("failed to marshal finish message", base::Error::New("proto: encoding failed")));
  }
  // The hash covers the whole serialised message, wrapper included. The stored bytes must
  // therefore be sent as they are; serialising again could give different bytes that no longer
  // match the commitment.
  const base::Bytes commitment = crypto::SHA512(Span(finishPayload));

  ukey::Ukey2ClientInit init;
  init.set_version(1);
  const base::Bytes random = crypto::GenerateKey(32);
  init.set_random(std::string(random.begin(), random.end()));
  auto* commit = init.add_cipher_commitments();
  commit->set_handshake_cipher(ukey::P256_SHA512);
  commit->set_commitment(std::string(commitment.begin(), commitment.end()));
  init.set_next_protocol(std::string(kUkey2NextProtocol));
  ukey::Ukey2Message initMsg;
  initMsg.set_message_type(ukey::Ukey2Message::CLIENT_INIT);
  if (!init.SerializeToString(initMsg.mutable_message_data())) {
    return base::Fail(base::Error::Wrap("failed to marshal init payload", base::Error::New("proto: encoding failed")));
  }
  std::string initPayload;
  if (!initMsg.SerializeToString(&initPayload)) {
    return base::Fail(base::Error::Wrap("failed to marshal init message", base::Error::New("proto: encoding failed")));
  }
  // Kept because ProcessServerInit mixes the exact init bytes into the key derivation.
  InitPayload = initPayload;
  FinishPayload = finishPayload;
  return std::pair{std::move(initPayload), std::move(finishPayload)};
}

base::Result<std::string> PairingSession::ProcessServerInit(const authentication::GaiaPairingResponseContainer& msg) {
  // Stored before the checks, so it is set even when this call fails. FinishGaiaPairing reads the
  // confirmed key derivation version from it.
  ServerInit = msg;
  ukey::Ukey2Message frame;
  if (!frame.ParseFromString(msg.data())) {
    return base::Fail(base::Error::Wrap("failed to unmarshal server init message",
                                        base::Error::New("proto: cannot parse invalid wire-format data")));
  }
  if (frame.message_type() != ukey::Ukey2Message::SERVER_INIT) {
    std::string name = ukey::Ukey2Message::Type_Name(frame.message_type());
    if (name.empty()) name = std::to_string(static_cast<int>(frame.message_type()));
    return base::Fail(base::Error::New(fmt::format("unexpected message type: {}", name)));
  }
  ukey::Ukey2ServerInit serverInit;
  if (!serverInit.ParseFromString(frame.message_data())) {
    return base::Fail(base::Error::Wrap("failed to unmarshal server init payload",
                                        base::Error::New("proto: cannot parse invalid wire-format data")));
  }
  if (serverInit.version() != 1) {
    return base::Fail(base::Error::New(fmt::format("unexpected server init version: {}", serverInit.version())));
  }
  if (serverInit.handshake_cipher() != ukey::P256_SHA512) {
    std::string name = ukey::Ukey2HandshakeCipher_Name(serverInit.handshake_cipher());
    if (name.empty()) name = std::to_string(static_cast<int>(serverInit.handshake_cipher()));
    return base::Fail(base::Error::New(fmt::format("unexpected handshake cipher: {}", name)));
  }
  if (serverInit.random().size() != 32) {
    return base::Fail(base::Error::New(fmt::format("unexpected random length {}", serverInit.random().size())));
  }

  const auto& ec = serverInit.public_key().ec_p256_public_key();
  auto x = StripCoordinate(ec.x(), 'x');
  if (!x) return base::Fail(x.error());
  auto y = StripCoordinate(ec.y(), 'y');
  if (!y) return base::Fail(y.error());
  // Anything still above 32 bytes would make the padding offset below negative and write outside
  // the coordinate's place.
  if (x->size() > 32 || y->size() > 32) {
    return base::Fail(
        base::Error::New(fmt::format("invalid server key coordinate lengths: {}, {}", x->size(), y->size())));
  }
  base::Bytes point(65, 0);
  point[0] = 0x04;
  // Signed encodings may drop leading zeros, so short coordinates are aligned to the right: a
  // 31-byte X starts at index 1 + 1 = 2 and leaves point[1] zero.
  std::copy(x->begin(), x->end(), point.begin() + 1 + (32 - static_cast<std::ptrdiff_t>(x->size())));
  std::copy(y->begin(), y->end(), point.begin() + 33 + (32 - static_cast<std::ptrdiff_t>(y->size())));
  auto serverKey = crypto::PublicKey::FromUncompressed(point);
  if (!serverKey) return base::Fail(base::Error::Wrap("invalid server key", serverKey.error()));
  auto shared = PairingKeyDSA.ECDH(*serverKey);
  if (!shared) return base::Fail(base::Error::Wrap("failed to calculate shared secret", shared.error()));
  const base::Bytes k = crypto::SHA256(*shared);

  // The client's init frame followed by the phone's, byte for byte. A difference in either one
  // changes both derived values, so the two sides would show different emoji.
  std::string info = InitPayload + msg.data();
  base::Bytes authString = doHKDF(k, crypto::AsBytes("UKEY2 v1 auth"), Span(info));
  // The same secret and info with another salt, so the emoji shown to the user does not expose the
  // key.
  NextKey = doHKDF(k, crypto::AsBytes("UKEY2 v1 next"), Span(info));

  // Widening before the shift matters, as a byte of 0x80 or more shifted by 24 would not fit a
  // signed int. Bytes 00 00 01 32 give 306, which picks entry 1 of the 305 in version 0 and entry
  // 306 of the 308 in version 1.
  const std::uint32_t n = (std::uint32_t{authString[0]} << 24) | (std::uint32_t{authString[1]} << 16) |
                          (std::uint32_t{authString[2]} << 8) | std::uint32_t{authString[3]};
  return verificationEmoji(msg.confirmedverificationcodeversion(), n);
}

}  // namespace quolink::pair_google
