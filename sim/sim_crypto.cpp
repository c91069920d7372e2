// P-256 keys, ECDSA verification and digests for the simulated service.
#include "sim_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

// Makes keys and random bytes, verifies signatures, computes digests and derives shared secrets
// through OpenSSL. Keys cross its interface as plain byte strings: fixed 32-byte big-endian
// numbers, or DER for a whole public key. OpenSSL objects live only within a call, and these
// deleters let most of them be freed on every early return. Unusable keys from a caller give false
// or an empty optional, whereas failing to generate a key throws and failing to get random bytes
// aborts.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// A BIGNUM does not keep leading zeros, so a plain conversion would now and then give fewer than
// 32 bytes. Padding keeps the width: 5 becomes 31 zero bytes and then 05.
std::string Padded32(const BIGNUM* bn) {
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

}  // namespace

KeyPair GenerateP256() {
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("P-256 key generation failed");
  KeyPair pair;
  // Starting from null makes OpenSSL allocate the number, which then belongs to the caller; dOwned
  // frees it.
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
  std::unique_ptr<BIGNUM, BNFree> dOwned(d);
  pair.d = Padded32(d);
  // An uncompressed point is the byte 04, then x, then y: 1 + 32 + 32 = 65 bytes, so x starts at
  // offset 1 and y at 33. A compressed point would have 33 bytes and is refused by the length
  // check.
  unsigned char point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  if (len != 65) throw std::runtime_error("unexpected public key encoding");
  pair.x.assign(reinterpret_cast<char*>(point + 1), 32);
  pair.y.assign(reinterpret_cast<char*>(point + 33), 32);
  // The first call, without a buffer, only returns the length. The second moves the pointer it is
  // given past what it wrote, hence the separate `p`.
  int derLen = i2d_PUBKEY(key.get(), nullptr);
  pair.spki.resize(static_cast<std::size_t>(derLen));
  auto* p = reinterpret_cast<unsigned char*>(pair.spki.data());
  i2d_PUBKEY(key.get(), &p);
  return pair;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Aborts because no caller could tell a failure from the result: the string would still hold
  // zeros and be used as a key or token. `n` must fit in an int.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

bool VerifySHA256Signature(std::string_view spki, std::string_view message, std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  std::unique_ptr<EVP_PKEY, PKeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on other
  // errors, which would count as true without the comparison.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string SHA1Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first, so byte 0xAF becomes "af" and the 20-byte digest 40 lowercase characters.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool IsP256SPKI(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PKeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves `p` past what it parsed, so comparing it with the end refuses a valid key
  // followed by extra bytes.
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  char group[32] = {};
  std::size_t len = 0;
  return EVP_PKEY_is_a(key.get(), "EC") == 1 &&
         EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

std::optional<std::string> P256SharedSecret(std::string_view d, std::string_view x, std::string_view y) {
  if (d.size() != 32 || x.size() != 32 || y.size() != 32) return std::nullopt;
  // Rebuilds the uncompressed form GenerateP256 takes apart: the marker byte 04, then x and y.
  std::string point = "\x04";
  point.append(x);
  point.append(y);
  std::unique_ptr<BIGNUM, BNFree> priv(BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), 32, nullptr));
  char group[] = "prime256v1";
  // Private key from d, peer key from the point: both through the parameter interface.
  auto fromParams = [&](bool withPrivate) -> EVP_PKEY* {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    if (withPrivate) {
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    } else {
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    // The builder keeps references to the pushed values until this call copies them, so `priv`,
    // `point` and `group` must live at least until here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
      EVP_PKEY_fromdata(ctx, &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    }
    // Reached on failure as well: `key` is then still null, which the caller tests, and the free
    // functions accept null.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
  };
  std::unique_ptr<EVP_PKEY, PKeyFree> mine(fromParams(true));
  std::unique_ptr<EVP_PKEY, PKeyFree> peer(fromParams(false));
  if (!mine || !peer) return std::nullopt;
  // fromdata does not check that the point lies on the curve; the derive context must be told to.
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  // The first derive has no buffer and only reports the size needed; the second writes the secret
  // and sets `len` to the bytes really produced, to which the string is then cut.
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return std::nullopt;
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace sim
