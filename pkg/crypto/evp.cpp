// Algorithm handles fetched once, OpenSSL error conversion and the fatal stop.
#include "crypto/evp.h"

#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

#include "base/openssl_error.h"

namespace quolink::crypto::detail {
namespace {

template <class T>
T* MustFetch(T* fetched, const char* name) {
  if (fetched == nullptr) Fatal(std::string("OpenSSL algorithm unavailable: ") + name);
  return fetched;
}

}  // namespace

const EVP_CIPHER* AES256CTR() {
  static EVP_CIPHER* c = MustFetch(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr), "AES-256-CTR");
  return c;
}

const EVP_CIPHER* AES256GCM() {
  static EVP_CIPHER* c = MustFetch(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM");
  return c;
}

const EVP_MD* SHA1MD() {
  static EVP_MD* m = MustFetch(EVP_MD_fetch(nullptr, "SHA1", nullptr), "SHA1");
  return m;
}

const EVP_MD* SHA256MD() {
  static EVP_MD* m = MustFetch(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return m;
}

const EVP_MD* SHA512MD() {
  static EVP_MD* m = MustFetch(EVP_MD_fetch(nullptr, "SHA512", nullptr), "SHA512");
  return m;
}

const EVP_MAC* HMACAlgorithm() {
  static EVP_MAC* m = MustFetch(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return m;
}

const EVP_KDF* HKDFAlgorithm() {
  static EVP_KDF* k = MustFetch(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF");
  return k;
}

CipherCtx NewCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fatal("out of memory allocating a cipher context");
  return ctx;
}

base::Error OpenSSLError(std::string_view what) { return base::OpenSSLFailure(what); }

void Fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace quolink::crypto::detail
