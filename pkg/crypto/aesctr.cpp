// AES-256-CTR + HMAC-SHA256 sealing through EVP.
#include "crypto/aesctr.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/pooled_random.h"
#include "crypto/evp.h"
#include "crypto/generate.h"
#include "crypto/hash.h"
#include "crypto/json_keys.h"
#include "crypto/keyed_contexts.h"

namespace quolink::crypto {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIVSize = 16;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kOverhead = kIVSize + kTagSize;

// The per-call path, for keys the keyed contexts do not take. CTR is its own inverse: this both
// encrypts and decrypts, and may run in place (in == out).
base::Status CTRTransform(std::span<const std::uint8_t> key, const std::uint8_t* iv, const std::uint8_t* in,
                          std::uint8_t* out, std::size_t size) {
  if (key.size() != kKeySize) return base::Fail(base::Error::FromRecord(KeySizeError{key.size()}));
  detail::CipherCtx ctx = detail::NewCipherCtx();
  if (EVP_EncryptInit_ex2(ctx.get(), detail::AES256CTR(), key.data(), iv, nullptr) != 1) {
    return base::Fail(detail::OpenSSLError("AES-CTR init"));
  }
  for (std::size_t done = 0; done < size;) {
    std::size_t piece = std::min(size - done, detail::kMaxUpdate);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, in + done, static_cast<int>(piece)) != 1) {
      return base::Fail(detail::OpenSSLError("AES-CTR"));
    }
    done += piece;
  }
  return base::Ok();
}

template <class Json>
base::Result<base::Bytes> MemberKey(const Json& object, std::string_view key) {
  const Json* v = detail::FindMember(object, key);
  if (v == nullptr || v->is_null()) return base::Bytes();
  if (!v->is_string()) {
    return base::Fail(base::Error::New(fmt::format("invalid value for {}: not a base64 string", key)));
  }
  auto bytes = base::Base64Decode(v->template get_ref<const std::string&>());
  if (!bytes) return base::Fail(base::Error::Wrap(fmt::format("invalid value for {}", key), bytes.error()));
  return bytes;
}

template <class Json>
base::Result<AESCTRHelper> FromJSONValue(const Json& value) {
  if (!value.is_object()) return base::Fail(base::Error::New("invalid request keys: not a JSON object"));
  auto aes = MemberKey(value, "aes_key");
  if (!aes) return base::Fail(aes.error());
  auto hmac = MemberKey(value, "hmac_key");
  if (!hmac) return base::Fail(hmac.error());
  return AESCTRHelper{std::move(*aes), std::move(*hmac)};
}

}  // namespace

std::string KeySizeError::message() const { return fmt::format("invalid AES key size {}", size); }

// Published once with a compare-and-swap; whoever loses the race frees its own. A failed attempt is
// tried again on the next call.
struct AESCTRHelper::ContextCache {
  std::atomic<const detail::KeyedContexts*> made{nullptr};
  ~ContextCache() { delete made.load(std::memory_order_acquire); }
};

AESCTRHelper::AESCTRHelper() : cache_(std::make_shared<ContextCache>()) {}

AESCTRHelper::AESCTRHelper(base::SecretBytes aesKey, base::SecretBytes hmacKey)
    : AESKey(std::move(aesKey)), HMACKey(std::move(hmacKey)), cache_(std::make_shared<ContextCache>()) {}

const detail::KeyedContexts* AESCTRHelper::contexts() const {
  if (!cache_) return nullptr;  // a moved-from helper
  const detail::KeyedContexts* made = cache_->made.load(std::memory_order_acquire);
  if (made == nullptr) {
    auto fresh = detail::KeyedContexts::New(AESKey, HMACKey);
    if (!fresh) return nullptr;
    const detail::KeyedContexts* expected = nullptr;
    if (cache_->made.compare_exchange_strong(expected, fresh->get(), std::memory_order_acq_rel)) {
      made = fresh->release();
    } else {
      made = expected;
    }
  }
  return made->SameKeys(AESKey, HMACKey) ? made : nullptr;
}

base::Status AESCTRHelper::tag(std::span<const std::uint8_t> data, detail::Tag256& out) const {
  if (const auto* keyed = contexts()) return keyed->Tag(data, out);
  auto mac = HMACSHA256(HMACKey.Span(), data);
  if (!mac) return base::Fail(mac.error());
  std::copy_n(mac->begin(), out.size(), out.begin());
  return base::Ok();
}

base::Status AESCTRHelper::checkTag(std::span<const std::uint8_t> sealed) const {
  const std::size_t n = sealed.size() - kOverhead;
  detail::Tag256 expected;
  if (auto st = tag(sealed.first(n + kIVSize), expected); !st) return st;
  if (!ConstantTimeEqual(expected, sealed.last(kTagSize))) return base::Fail(ErrHMACMismatch);
  return base::Ok();
}

base::Status AESCTRHelper::transform(const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t size) const {
  if (const auto* keyed = contexts()) return keyed->Transform(iv, in, out, size);
  return CTRTransform(AESKey.Span(), iv, in, out, size);
}

base::Result<base::Bytes> AESCTRHelper::Encrypt(std::span<const std::uint8_t> plaintext) const {
  if (AESKey.size() != kKeySize) return base::Fail(base::Error::FromRecord(KeySizeError{AESKey.size()}));
  const std::size_t n = plaintext.size();
  base::Bytes out;
  out.reserve(n + kOverhead);
  out.resize(n + kIVSize);
  std::uint8_t* iv = out.data() + n;
  // A nonce is public once sent: it may come from the pooled source.
  if (auto st = base::PooledRandom({iv, kIVSize}); !st) return base::Fail(st.error());
  if (auto st = transform(iv, plaintext.data(), out.data(), n); !st) return base::Fail(st.error());
  detail::Tag256 sealTag;
  if (auto st = tag(out, sealTag); !st) return base::Fail(st.error());
  out.insert(out.end(), sealTag.begin(), sealTag.end());
  return out;
}

base::Result<base::Bytes> AESCTRHelper::Decrypt(base::Bytes sealed) const {
  if (sealed.size() < kOverhead) return base::Fail(ErrInputTooShort);
  if (auto st = checkTag(sealed); !st) return base::Fail(st.error());
  const std::size_t n = sealed.size() - kOverhead;
  if (auto st = transform(sealed.data() + n, sealed.data(), sealed.data(), n); !st) return base::Fail(st.error());
  sealed.resize(n);
  return sealed;
}

base::Result<std::string> AESCTRHelper::DecryptToString(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kOverhead) return base::Fail(ErrInputTooShort);
  if (auto st = checkTag(sealed); !st) return base::Fail(st.error());
  const std::size_t n = sealed.size() - kOverhead;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  if (auto st = transform(sealed.data() + n, sealed.data(), out, n); !st) return base::Fail(st.error());
  return plain;
}

nlohmann::ordered_json AESCTRHelper::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["aes_key"] = base::Base64Encode(AESKey.Span());
  j["hmac_key"] = base::Base64Encode(HMACKey.Span());
  return j;
}

base::Result<AESCTRHelper> AESCTRHelper::FromJSON(const nlohmann::ordered_json& value) { return FromJSONValue(value); }

base::Result<AESCTRHelper> AESCTRHelper::FromJSON(const nlohmann::json& value) { return FromJSONValue(value); }

AESCTRHelper NewAESCTRHelper() { return AESCTRHelper{GenerateKey(kKeySize), GenerateKey(kKeySize)}; }

}  // namespace quolink::crypto
