// The phone's side of the UKEY2 handshake of Google-account pairing (version 1, P-256 with SHA-512),
// the verification emoji it shows and the payload keys it derives afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_crypto.h"

namespace sim {

// How the ServerInit's public key coordinates are written: 0x00 then 32 bytes (as the client writes
// its own); 32 bytes; x with its leading zero byte left out (31 bytes); or the shortest signed
// big-endian form (33 bytes when the top bit is set, else 32 or fewer).
enum class CoordinateForm { Prefixed, Plain, Short, Minimal };

// One thing broken on purpose in the ServerInit, for the client's validation tests.
enum class ServerInitFault {
  None,
  Version,         // version 2
  Cipher,          // CURVE25519_SHA512
  Random,          // 16 random bytes
  XPrefix,         // 33-byte x starting 0x01
  YPrefix,         // 33-byte y starting 0x01
  CoordinateSize,  // 34-byte x
  MessageType,     // the frame says CLIENT_INIT
  NotOnCurve,      // a point that is not on the curve
};

struct Handshake {
  std::string clientInit;  // the ClientInit frame (Ukey2Message) as received
  std::string commitment;  // its P256_SHA512 commitment
  std::string serverInit;  // the ServerInit frame as sent
  KeyPair serverKey;
};

// Reads a ClientInit frame; every way it differs from a version-1 P256_SHA512 ClientInit is added to
// `problems`. Nothing when it cannot be used at all.
std::optional<Handshake> ReadClientInit(std::string_view frame, std::vector<std::string>& problems);

// Makes the server's key and random and writes the ServerInit frame into `hs`.
void WriteServerInit(Handshake& hs, CoordinateForm form, ServerInitFault fault);

// What both sides know once the client's key arrived.
struct HandshakeSecrets {
  std::string authString;  // 32 bytes
  std::string nextKey;     // 32 bytes
};

// Reads the ClientFinished frame: checks it against the commitment, takes the client's key and
// computes the shared secrets. Problems as above; nothing when the handshake cannot complete.
std::optional<HandshakeSecrets> ReadClientFinished(const Handshake& hs, std::string_view frame,
                                                   std::vector<std::string>& problems);

// The index into emoji table `version` (0 or 1) that the auth string selects.
std::size_t VerificationIndex(std::string_view authString, int version);

struct PayloadKeys {
  std::string aesKey;
  std::string hmacKey;
};
// The payload keys of key-derivation version 0 or 1; nothing for another version.
std::optional<PayloadKeys> DerivePayloadKeys(std::string_view nextKey, int version);

// The ordering hash of key-derivation version 1: h = 1, then h = 31*h + b for each byte as a signed
// 8-bit value, in wrapping signed 32-bit arithmetic.
std::int32_t KeyOrderHash(std::string_view key);

}  // namespace sim
