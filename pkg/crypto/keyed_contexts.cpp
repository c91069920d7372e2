// Keyed AES-CTR and HMAC contexts, one spare of each reused across calls.
#include "crypto/keyed_contexts.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

#include "crypto/aesctr.h"
#include "crypto/evp.h"

namespace quolink::crypto::detail {
namespace {

constexpr std::size_t kAESKeySize = 32;

// A context taken from a spare slot (or made because the slot was empty), given back when the call
// is done. One that saw an OpenSSL failure is freed instead: its state is then unknown.
template <class Ctx, void (*Free)(Ctx*)>
class Lease {
 public:
  Lease(std::atomic<Ctx*>& spare, Ctx* ctx) : spare_(spare), ctx_(ctx) {}
  ~Lease() {
    if (ctx_ == nullptr) return;
    Ctx* empty = nullptr;
    if (!failed_ && spare_.compare_exchange_strong(empty, ctx_, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
    Free(ctx_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Ctx* get() const { return ctx_; }
  void Failed() { failed_ = true; }

 private:
  std::atomic<Ctx*>& spare_;
  Ctx* ctx_;
  bool failed_ = false;
};

using MacLease = Lease<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using CipherLease = Lease<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

}  // namespace

KeyedContexts::KeyedContexts(base::SecretBytes aesKey, base::SecretBytes hmacKey)
    : aesKey_(std::move(aesKey)), hmacKey_(std::move(hmacKey)) {}

KeyedContexts::~KeyedContexts() {
  EVP_MAC_CTX_free(spareMac_.load(std::memory_order_acquire));
  EVP_CIPHER_CTX_free(spareCipher_.load(std::memory_order_acquire));
}

base::Result<std::unique_ptr<KeyedContexts>> KeyedContexts::New(const base::SecretBytes& aesKey,
                                                                const base::SecretBytes& hmacKey) {
  if (aesKey.size() != kAESKeySize) return base::Fail(base::Error::FromRecord(KeySizeError{aesKey.size()}));
  if (hmacKey.empty()) return base::Fail(base::Error::New("empty HMAC key"));
  std::unique_ptr<KeyedContexts> made(new KeyedContexts(aesKey, hmacKey));
  // The first spares are made now, so a failing OpenSSL shows here and the helper keeps to its
  // per-call path.
  EVP_MAC_CTX* mac = made->newMac();
  if (mac == nullptr) return base::Fail(OpenSSLError("HMAC context"));
  made->spareMac_.store(mac, std::memory_order_release);
  EVP_CIPHER_CTX* cipher = made->newCipher();
  if (cipher == nullptr) return base::Fail(OpenSSLError("AES-CTR init"));
  made->spareCipher_.store(cipher, std::memory_order_release);
  return made;
}

bool KeyedContexts::SameKeys(const base::SecretBytes& aesKey, const base::SecretBytes& hmacKey) const {
  return aesKey.Span().data() == aesKey_.Span().data() && hmacKey.Span().data() == hmacKey_.Span().data();
}

EVP_MAC_CTX* KeyedContexts::newMac() const {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(const_cast<EVP_MAC*>(HMACAlgorithm()));
  if (ctx == nullptr) return nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  const auto key = hmacKey_.Span();
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_CIPHER_CTX* KeyedContexts::newCipher() const {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_EncryptInit_ex2(ctx, AES256CTR(), aesKey_.Span().data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

base::Status KeyedContexts::Tag(std::span<const std::uint8_t> data, Tag256& tag) const {
  EVP_MAC_CTX* taken = spareMac_.exchange(nullptr, std::memory_order_acquire);
  // A spare has been used before: a null key restarts it with the key it holds. A new one is ready.
  const bool restart = taken != nullptr;
  if (taken == nullptr) taken = newMac();
  if (taken == nullptr) return base::Fail(OpenSSLError("HMAC context"));
  MacLease mac(spareMac_, taken);
  if (restart && EVP_MAC_init(mac.get(), nullptr, 0, nullptr) != 1) {
    mac.Failed();
    return base::Fail(OpenSSLError("HMAC init"));
  }
  if (EVP_MAC_update(mac.get(), data.data(), data.size()) != 1) {
    mac.Failed();
    return base::Fail(OpenSSLError("HMAC update"));
  }
  std::size_t len = 0;
  if (EVP_MAC_final(mac.get(), tag.data(), &len, tag.size()) != 1 || len != tag.size()) {
    mac.Failed();
    return base::Fail(OpenSSLError("HMAC final"));
  }
  return base::Ok();
}

base::Status KeyedContexts::Transform(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                                      std::size_t size) const {
  EVP_CIPHER_CTX* taken = spareCipher_.exchange(nullptr, std::memory_order_acquire);
  if (taken == nullptr) taken = newCipher();
  if (taken == nullptr) return base::Fail(OpenSSLError("AES-CTR init"));
  CipherLease cipher(spareCipher_, taken);
  // The key schedule stays; only the counter block (and the position within it) starts afresh.
  if (EVP_EncryptInit_ex2(cipher.get(), nullptr, nullptr, iv, nullptr) != 1) {
    cipher.Failed();
    return base::Fail(OpenSSLError("AES-CTR init"));
  }
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(size - done, kMaxUpdate);
    int outl = 0;
    if (EVP_EncryptUpdate(cipher.get(), out + done, &outl, in + done, static_cast<int>(piece)) != 1) {
      cipher.Failed();
      return base::Fail(OpenSSLError("AES-CTR"));
    }
    done += piece;
  }
  return base::Ok();
}

}  // namespace quolink::crypto::detail
