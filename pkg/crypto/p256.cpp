// P-256 keys on EVP_PKEY: import/export through OSSL_PARAM, DER through i2d/d2i_PUBKEY.
#include "crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "crypto/evp.h"
#include "crypto/hash.h"

namespace quolink::crypto {
namespace {

using detail::OpenSSLError;
using detail::PKey;
using detail::PKeyCtx;

constexpr std::size_t kCoordSize = 32;
constexpr std::size_t kPointSize = 1 + 2 * kCoordSize;
char kGroupName[] = "prime256v1";

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};

std::shared_ptr<EVP_PKEY> Share(PKey key) { return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free); }

base::Result<base::Bytes> PublicPoint(EVP_PKEY* key) {
  base::Bytes point(kPointSize);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1 ||
      len != kPointSize || point[0] != 0x04) {
    return base::Fail(OpenSSLError("failed to export P-256 public key"));
  }
  return point;
}

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == kGroupName;
}

// Builds an EVP_PKEY from parameters (group plus public and/or private parts).
base::Result<PKey> FromData(int selection, const OSSL_PARAM* params, std::string_view what) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return base::Fail(OpenSSLError(what));
  }
  return PKey(raw);
}

}  // namespace

base::Result<PublicKey> PublicKey::FromUncompressed(std::span<const std::uint8_t> point) {
  if (point.size() != kPointSize || point[0] != 0x04) {
    return base::Fail(base::Error::New(fmt::format("invalid P-256 public key encoding ({} bytes)", point.size())));
  }
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  auto key = FromData(EVP_PKEY_PUBLIC_KEY, params, "invalid P-256 public key");
  if (!key) return base::Fail(key.error());
  // Decoding already rejects points off the curve; the explicit check keeps that independent of
  // the provider's decoder.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return base::Fail(OpenSSLError("invalid P-256 public key"));
  }
  return PublicKey(Share(std::move(*key)));
}

base::Result<PublicKey> PublicKey::FromPKIX(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Fail(OpenSSLError("invalid SubjectPublicKeyInfo"));
  if (p != der.data() + der.size()) return base::Fail(base::Error::New("trailing data after SubjectPublicKeyInfo"));
  if (!IsP256(key.get())) return base::Fail(base::Error::New("SubjectPublicKeyInfo is not a P-256 key"));
  return PublicKey(Share(std::move(key)));
}

base::Bytes PublicKey::Uncompressed() const {
  auto point = PublicPoint(key_.get());
  // Every key object here was built with or checked for a P-256 point.
  if (!point) detail::Fatal(point.error().message());
  return std::move(*point);
}

base::Result<base::Bytes> PublicKey::MarshalPKIX() const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key_.get(), &der);
  if (len <= 0) return base::Fail(OpenSSLError("failed to encode SubjectPublicKeyInfo"));
  base::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

bool PublicKey::VerifyDigestDER(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool PublicKey::VerifySHA256DER(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  return VerifyDigestDER(SHA256(message), signature);
}

PrivateKey PrivateKey::Generate() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) detail::Fatal(OpenSSLError("failed to generate P-256 key").message());
  return PrivateKey(Share(std::move(key)));
}

base::Result<PrivateKey> PrivateKey::FromScalar(std::span<const std::uint8_t> d) {
  if (d.size() != kCoordSize) {
    return base::Fail(base::Error::New(fmt::format("invalid P-256 private key length {}", d.size())));
  }
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  BN scalar(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  if (!group || !scalar) return base::Fail(OpenSSLError("failed to load P-256 private key"));
  if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return base::Fail(base::Error::New("invalid P-256 private key: scalar out of range"));
  }
  // The import wants the public point too; derive it as d·G.
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), EC_POINT_free);
  base::Bytes point(kPointSize);
  if (!pub || EC_POINT_mul(group.get(), pub.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr) !=
          kPointSize) {
    return base::Fail(OpenSSLError("failed to derive P-256 public key"));
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return base::Fail(OpenSSLError("failed to load P-256 private key"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return base::Fail(OpenSSLError("failed to load P-256 private key"));
  auto key = FromData(EVP_PKEY_KEYPAIR, params.get(), "failed to load P-256 private key");
  if (!key) return base::Fail(key.error());
  return PrivateKey(Share(std::move(*key)));
}

base::Bytes PrivateKey::Scalar() const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    detail::Fatal(OpenSSLError("failed to export P-256 private key").message());
  }
  BN d(raw);
  base::Bytes out(kCoordSize);
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(kCoordSize)) {
    detail::Fatal("failed to export P-256 private key: scalar too long");
  }
  return out;
}

PublicKey PrivateKey::Public() const { return PublicKey(key_); }

base::Result<base::Bytes> PrivateKey::SignDigestDER(std::span<const std::uint8_t> digest) const {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return base::Fail(OpenSSLError("failed to sign"));
  }
  base::Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    return base::Fail(OpenSSLError("failed to sign"));
  }
  sig.resize(len);
  return sig;
}

base::Result<base::Bytes> PrivateKey::SignSHA256DER(std::span<const std::uint8_t> message) const {
  return SignDigestDER(SHA256(message));
}

base::Result<base::Bytes> PrivateKey::ECDH(const PublicKey& peer) const {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return base::Fail(OpenSSLError("failed to compute shared secret"));
  }
  base::Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) {
    return base::Fail(OpenSSLError("failed to compute shared secret"));
  }
  secret.resize(len);
  return secret;
}

}  // namespace quolink::crypto
