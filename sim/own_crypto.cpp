// AES-256-CTR with HMAC-SHA256, digests and HKDF for the simulated phone, on OpenSSL's EVP interfaces.
#include "own_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "sim_crypto.h"

namespace sim {
namespace {

// Seals and opens payloads by encrypting first and then authenticating, and supplies the digests,
// the HMAC and the key derivation around that. SealPayload and OpenPayload are mirror images over
// one layout, ciphertext, counter block, tag, and both go through CTR and HMACSHA256. Unfit keys
// or input come back as values, while a failure inside OpenSSL throws std::runtime_error.
constexpr std::size_t kIVSize = 16;
constexpr std::size_t kTagSize = 32;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Counter-mode transform (encryption and decryption are the same operation); key 32 bytes, iv 16.
std::string CTR(std::string_view key, std::string_view iv, std::string_view input) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Counter mode needs no padding, so the output is exactly as long as the input, down to zero
  // bytes.
  std::string out(input.size(), '\0');
  int len = 0;
  int tail = 0;
  // The cipher reads 32 key bytes and 16 counter bytes whatever the views' sizes are, so callers
  // check the lengths first.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, U(key), U(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(input),
                        static_cast<int>(input.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    throw std::runtime_error("AES-256-CTR failed");
  }
  return out;
}

}  // namespace

std::optional<std::string> SealPayload(std::string_view aesKey, std::string_view hmacKey, std::string_view plaintext) {
  if (aesKey.size() != 32 || hmacKey.size() != 32) return std::nullopt;
  std::string iv = RandomBytes(kIVSize);
  std::string out = CTR(aesKey, iv, plaintext);
  // The counter block has to be appended before the HMAC is taken, or the tag would not cover it.
  // Ten bytes of plaintext seal to 10 + 16 + 32 = 58.
  out += iv;
  out += HMACSHA256(hmacKey, out);
  return out;
}

Opened OpenPayload(std::string_view aesKey, std::string_view hmacKey, std::string_view sealed) {
  if (aesKey.size() != 32 || hmacKey.size() != 32) return {std::nullopt, "the session's keys are not 32 bytes"};
  // Exactly 48 bytes pass: that is a sealed empty plaintext.
  if (sealed.size() < kIVSize + kTagSize) return {std::nullopt, "input data is too short"};
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  if (!ConstantTimeEqual(HMACSHA256(hmacKey, body), sealed.substr(body.size()))) return {std::nullopt, "HMAC mismatch"};
  // For 58 sealed bytes the body is 26 long, the counter block starts at 10 and the ciphertext is
  // the first 10.
  std::string_view iv = body.substr(body.size() - kIVSize);
  return {CTR(aesKey, iv, body.substr(0, body.size() - kIVSize)), {}};
}

// The leading :: in the call below picks OpenSSL's function; without it the name would mean this
// one.
std::string SHA256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string SHA512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  ::SHA512(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != 32) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

std::string HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  // The parameters point into the caller's views and the local digest name, so these must stay
  // alive until the derivation has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  // HKDF yields at most 255 * 32 = 8160 bytes; a longer request ends in the exception.
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1) {
    throw std::runtime_error("HKDF-SHA256 failed");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both sides; its
  // duration does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sim
