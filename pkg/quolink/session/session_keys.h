// SessionKeys: the session's payload keys and paired devices, as the parts that only read them see
// them. AuthData is one.
#pragma once

#include <optional>

#include "crypto/aesctr.h"
#include "quoproto/authentication.pb.h"

namespace quolink {

class SessionKeys {
 public:
  virtual ~SessionKeys() = default;
  // The keys that seal requests and open what the phone sends; none before pairing.
  [[nodiscard]] virtual std::optional<crypto::AESCTRHelper> RequestCrypto() const = 0;
  [[nodiscard]] virtual bool IsGoogleAccount() const = 0;
  [[nodiscard]] virtual std::optional<authentication::Device> Mobile() const = 0;
  [[nodiscard]] virtual std::optional<authentication::Device> Browser() const = 0;
};

}  // namespace quolink
