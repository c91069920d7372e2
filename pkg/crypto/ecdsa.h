// The client's P-256 key pair in JSON Web Key form, and RawURLBytes, its unpadded URL-safe members.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"
#include "crypto/p256.h"

namespace quolink::crypto {

// Bytes whose JSON form is a string of unpadded URL-safe base64 ("" when empty).
class RawURLBytes : public base::Bytes {
 public:
  RawURLBytes() = default;
  explicit RawURLBytes(base::Bytes bytes) : base::Bytes(std::move(bytes)) {}

  // The JSON text: the base64 text in double quotes.
  std::string MarshalJSON() const;
  // Parses JSON text. Anything but a quoted string fails with
  // "invalid value for RawURLBytes: not a JSON string"; a bad base64 text fails with the decoder's error.
  static base::Result<RawURLBytes> UnmarshalJSON(std::string_view text);
};

// A P-256 key pair. D, X and Y are big-endian, normally 32 bytes each.
struct JWK {
  std::string KeyType;  // "kty", always "EC"
  std::string Curve;    // "crv", always "P-256"
  RawURLBytes D;        // "d"
  RawURLBytes X;        // "x"
  RawURLBytes Y;        // "y"

  // D left-padded to 32 bytes and imported; an out-of-range or over-long scalar fails.
  base::Result<PrivateKey> GetPrivateKey() const;
  // X and Y right-aligned in a 65-byte uncompressed point and imported. A coordinate longer than
  // 32 bytes fails with "invalid public key length: X=%d, Y=%d"; a point off the curve fails too.
  base::Result<PublicKey> GetPublicKey() const;

  // {"kty","crv","d","x","y"} in that order.
  nlohmann::ordered_json ToJSON() const;
  std::string MarshalJSON() const;
  // Keys are matched without regard to ASCII case, unknown keys are ignored, a missing or null
  // "kty"/"crv" leaves it empty, a missing member leaves it empty.
  static base::Result<JWK> FromJSON(const nlohmann::ordered_json& value);
  static base::Result<JWK> FromJSON(const nlohmann::json& value);
  static base::Result<JWK> UnmarshalJSON(std::string_view text);

  friend bool operator==(const JWK&, const JWK&) = default;
};

}  // namespace quolink::crypto
