// Digests, HMAC and HKDF through EVP; CRYPTO_memcmp for tag comparison.
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "crypto/evp.h"

namespace quolink::crypto {
namespace {

// OpenSSL treats a null key pointer as "no key given"; an empty key is legal for HMAC and HKDF.
const std::uint8_t kEmpty[1] = {0};

unsigned char* KeyPtr(std::span<const std::uint8_t> key) {
  return const_cast<unsigned char*>(key.empty() ? kEmpty : key.data());
}

Bytes Digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    detail::Fatal(detail::OpenSSLError("digest failed").message());
  }
  return out;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// An HMAC context with its digest chosen but no key, one per thread. Naming the digest on every call
// made OpenSSL look the algorithm up again each time, which cost more than hashing a 1 KiB payload;
// each call now copies this context instead. It never holds a key, so nothing secret outlives a call.
const EVP_MAC_CTX* HMACSHA256Template() {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> tmpl = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(detail::HMACAlgorithm())));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
    return ctx;
  }();
  return tmpl.get();
}

}  // namespace

Bytes SHA1(std::span<const std::uint8_t> data) { return Digest(detail::SHA1MD(), data); }
Bytes SHA256(std::span<const std::uint8_t> data) { return Digest(detail::SHA256MD(), data); }
Bytes SHA256(std::string_view text) { return Digest(detail::SHA256MD(), AsBytes(text)); }
Bytes SHA512(std::span<const std::uint8_t> data) { return Digest(detail::SHA512MD(), data); }

void SHA256Into(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, detail::SHA256MD(), nullptr) != 1 || len != out.size()) {
    detail::Fatal(detail::OpenSSLError("digest failed").message());
  }
}

base::Result<Bytes> HMACSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  const EVP_MAC_CTX* tmpl = HMACSHA256Template();
  if (tmpl == nullptr) return base::Fail(detail::OpenSSLError("HMAC context"));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(tmpl));
  if (!ctx) return base::Fail(detail::OpenSSLError("HMAC context"));
  if (EVP_MAC_init(ctx.get(), KeyPtr(key), key.size(), nullptr) != 1) {
    return base::Fail(detail::OpenSSLError("HMAC init"));
  }
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) {
    return base::Fail(detail::OpenSSLError("HMAC update"));
  }
  Bytes out(32);
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return base::Fail(detail::OpenSSLError("HMAC final"));
  }
  return out;
}

base::Result<Bytes> HKDFSHA256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::size_t length) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(detail::HKDFAlgorithm())));
  if (!ctx) return base::Fail(detail::OpenSSLError("HKDF context"));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, KeyPtr(secret), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, KeyPtr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, KeyPtr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return base::Fail(detail::OpenSSLError("HKDF derive"));
  }
  return out;
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quolink::crypto
