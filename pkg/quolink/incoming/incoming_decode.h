// decryptInternalMessage: a received wire message decoded by its route and, for data events,
// decrypted and parsed into the record its action answers with; and the hash the dedup ring keys on.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "crypto/aesctr.h"
#include "quolink/events/events.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/incoming/update_dedup.h"

namespace quolink {

// Decodes the record's Wire (the message as received) into the rest of the record; on failure the
// members other than Wire are unspecified. `keys` are the session's payload keys
// (AuthData.RequestCrypto). An account-change notice found in a data event's secondary encrypted
// field is reported through `emit` (as AccountChange, IsFake true) when its account text holds an at
// sign.
[[nodiscard]] base::Status decryptInternalMessage(IncomingRPCMessage& msg,
                                                  const std::optional<crypto::AESCTRHelper>& keys,
                                                  const base::Logger& log,
                                                  const std::function<void(const events::Event&)>& emit);

// SHA-256 of a whole decrypted event.
UpdateHash updateHash(std::string_view decryptedData);

}  // namespace quolink
