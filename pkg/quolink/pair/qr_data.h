// The text of the pairing QR code.
#pragma once

#include <string>

#include "base/result.h"
#include "crypto/aesctr.h"

namespace quolink::pair {

// QRHelpPageURL + "/messages/?p=web_computer#?c=" + standard padded base64 of the binary URLData
// holding the pairing key and both payload keys.
[[nodiscard]] base::Result<std::string> GenerateQRCodeData(const std::string& pairingKey,
                                                           const crypto::AESCTRHelper& keys);

}  // namespace quolink::pair
