// One Google-account pairing attempt and its UKEY2 handshake (version 1, P256_SHA512), client side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "crypto/p256.h"
#include "quoproto/authentication.pb.h"

namespace quolink::pair_google {

// A phone of the account, as the sign-in answer lists it.
struct PrimaryDeviceID {
  std::string RegID;
  std::uint64_t UnknownInt = 0;
  std::uint64_t UnknownTS = 0;
  // Microseconds since the Unix epoch as the service sent them; the epoch itself when none.
  base::WallTime LastSeen{};
};

inline constexpr std::string_view kUkey2NextProtocol = "AES_256_CBC-HMAC_SHA256";

class PairingSession {
 public:
  PairingSession(base::UUID id, base::WallTime start, crypto::PrivateKey key, PrimaryDeviceID device)
      : UUID(id), Start(start), PairingKeyDSA(std::move(key)), DestRegDevice(std::move(device)) {}

  base::UUID UUID;
  base::WallTime Start;
  crypto::PrivateKey PairingKeyDSA;
  PrimaryDeviceID DestRegDevice;
  std::optional<authentication::GaiaPairingResponseContainer> ServerInit;
  std::string InitPayload;    // the ClientInit Ukey2Message as sent
  std::string FinishPayload;  // the ClientFinished Ukey2Message, made before ClientInit commits to it
  base::Bytes NextKey;        // 32 bytes once the server init has been processed

  // Builds ClientFinished, then ClientInit committing to it (SHA-512); stores and returns both
  // (init, finish).
  [[nodiscard]] base::Result<std::pair<std::string, std::string>> PreparePayloads();
  // Checks the phone's ServerInit, computes the shared secret and NextKey, and returns the emoji
  // both sides show.
  [[nodiscard]] base::Result<std::string> ProcessServerInit(const authentication::GaiaPairingResponseContainer& msg);
};

// A new attempt for `device`: random id, start time now, a fresh P-256 key. Failures of the random
// source stop the process.
PairingSession NewPairingSession(PrimaryDeviceID device, base::Clock& clock);

}  // namespace quolink::pair_google
