// Internal glue to OpenSSL: algorithm handles fetched once, owning pointers, and error conversion.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quolink::crypto::detail {

// Algorithm handles, fetched from the default provider on first use and kept for the life of the
// process: an implicit fetch on every call costs more than sealing a small payload.
const EVP_CIPHER* AES256CTR();
const EVP_CIPHER* AES256GCM();
const EVP_MD* SHA1MD();
const EVP_MD* SHA256MD();
const EVP_MD* SHA512MD();
const EVP_MAC* HMACAlgorithm();
const EVP_KDF* HKDFAlgorithm();

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

// A new cipher context; allocation failure stops the process.
CipherCtx NewCipherCtx();

// "<what>: <reason of the oldest queued OpenSSL error>"; empties the thread's OpenSSL error queue.
base::Error OpenSSLError(std::string_view what);

// Stops the process for failures the callers cannot handle (a broken random source).
[[noreturn]] void Fatal(const std::string& message);

// OpenSSL's cipher calls take int lengths; longer inputs are fed in pieces of this size.
inline constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

}  // namespace quolink::crypto::detail
