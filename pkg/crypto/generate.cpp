// Random keys and the generation of the client's P-256 key pair.
#include "crypto/generate.h"

#include "base/pooled_random.h"
#include "crypto/evp.h"
#include "crypto/p256.h"

namespace quolink::crypto {

base::Status ReadRandom(std::span<std::uint8_t> out) { return base::SecureRandom(out); }

base::Bytes GenerateKey(std::size_t length) {
  base::Bytes key(length);
  if (auto st = ReadRandom(key); !st) {
    detail::Fatal(base::Error::Wrap("failed to read random bytes", st.error()).message());
  }
  return key;
}

JWK GenerateECDSAKey() {
  PrivateKey key = PrivateKey::Generate();
  base::Bytes point = key.Public().Uncompressed();
  JWK jwk;
  jwk.KeyType = "EC";
  jwk.Curve = "P-256";
  jwk.D = RawURLBytes(key.Scalar());
  jwk.X = RawURLBytes(base::Bytes(point.begin() + 1, point.begin() + 33));
  jwk.Y = RawURLBytes(base::Bytes(point.begin() + 33, point.end()));
  return jwk;
}

}  // namespace quolink::crypto
