// Reference computations for the pairing tests, written on OpenSSL directly so that the tests do
// not check the library's crypto helpers against themselves.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pairref {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  // Sized for the largest digest OpenSSL offers, then cut to the length that was really written.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) throw std::runtime_error("digest");
  out.resize(len);
  return out;
}
inline Bytes SHA256(const Bytes& d) { return Digest(EVP_sha256(), d); }
inline Bytes SHA512(const Bytes& d) { return Digest(EVP_sha512(), d); }

// Extract and expand with SHA-256 and a fixed output of 32 bytes. The parameters are in the order
// secret, salt, info; all three are plain byte vectors, so a swapped call still compiles.
inline Bytes HKDF(const Bytes& secret, const Bytes& salt, const Bytes& info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t len = out.size();
  // The context must be initialised for derivation before the parameters are set. The chain stops
  // at the first step that fails, and that becomes the exception.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    throw std::runtime_error("hkdf");
  }
  return out;
}

// A P-256 key made by OpenSSL, with its scalar and uncompressed point.
struct ECKey {
  // Copies of an ECKey share this handle, which is freed with the last copy, while scalar and
  // point are copied.
  std::shared_ptr<EVP_PKEY> key;
  Bytes scalar;  // 32 bytes big-endian
  Bytes point;   // 65 bytes 0x04 || X || Y

  Bytes X() const { return Bytes(point.begin() + 1, point.begin() + 33); }
  Bytes Y() const { return Bytes(point.begin() + 33, point.end()); }

  static ECKey Generate() {
    ECKey k;
    k.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k.key) throw std::runtime_error("keygen");
    k.point.resize(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k.key.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size(), &len);
    // 65 bytes is the uncompressed form that X() and Y() slice; a compressed point would have 33.
    if (len != 65) throw std::runtime_error("point");
    // With a null pointer OpenSSL allocates the number itself, and the caller has to free it.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(k.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    k.scalar.resize(32);
    // Pads on the left to 32 bytes, so a scalar with leading zero bytes keeps its fixed width.
    BN_bn2binpad(d, k.scalar.data(), 32);
    BN_clear_free(d);
    return k;
  }
};

inline std::shared_ptr<EVP_PKEY> PublicFromPoint(const Bytes& point) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // "prime256v1" is OpenSSL's name for P-256. The group and the point are local copies because the
  // parameter constructors take non-const pointers, and they must live until fromdata has run. The
  // length 0 makes OpenSSL measure the string.
  char group[] = "prime256v1";
  Bytes pt = point;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    throw std::runtime_error("fromdata");
  }
  return std::shared_ptr<EVP_PKEY>(out, EVP_PKEY_free);
}

inline Bytes ECDH(const ECKey& mine, const Bytes& peerPoint) {
  auto peer = PublicFromPoint(peerPoint);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The first derive call, without a buffer, asks for the size and the second writes the secret.
  // The result is the raw X coordinate of the shared point; hashing it is left to the caller.
  size_t len = 0;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    throw std::runtime_error("ecdh");
  }
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) throw std::runtime_error("ecdh");
  out.resize(len);
  return out;
}

// The phone's key hash, in 64-bit arithmetic reduced to signed 32 bits at every step.
inline std::int32_t JavaHash(const Bytes& key) {
  std::int64_t h = 1;
  for (std::uint8_t b : key) {
    // The byte counts as signed, so a key of the single byte 0x80 gives 31 - 128 = -97. An empty
    // key keeps the starting value 1.
    h = 31 * h + static_cast<std::int8_t>(b);
    // The % operator keeps the sign in C++, so 2^32 is added before the second reduction to land
    // in 0 to 2^32 - 1. The next line maps the upper half back to negative numbers: -97 becomes
    // 4294967199 and then -97 again.
    h = ((h % 4294967296LL) + 4294967296LL) % 4294967296LL;
    if (h >= 2147483648LL) h -= 4294967296LL;
  }
  return static_cast<std::int32_t>(h);
}

}  // namespace pairref
