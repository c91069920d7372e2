// The QR code's text: the help page URL with the URLData record appended.
#include "quolink/pair/qr_data.h"

#include "base/base64.h"
#include "quolink/session/settings.h"
#include "quoproto/authentication.pb.h"

namespace quolink::pair {

base::Result<std::string> GenerateQRCodeData(const std::string& pairingKey, const crypto::AESCTRHelper& keys) {
  authentication::URLData data;
  data.set_pairingkey(pairingKey);
  data.set_aeskey(std::string(keys.AESKey.View()));
  data.set_hmackey(std::string(keys.HMACKey.View()));
  std::string encoded;
  if (!data.SerializeToString(&encoded)) return base::Fail(base::Error::New("proto: cannot serialize URLData"));
  return std::string(QRHelpPageURL) + "/messages/?p=web_computer#?c=" + base::Base64Encode(encoded);
}

}  // namespace quolink::pair
