// AES-256-CTR + HMAC-SHA256 sealing through EVP.
#include "quolink/crypto/aesctr.h"

#include <fmt/format.h>

#include "quolink/crypto/evp.h"
#include "quolink/crypto/generate.h"
#include "quolink/crypto/hash.h"
#include "quolink/crypto/json_keys.h"

namespace quolink::crypto {
namespace {

// Seals bytes with AES-256-CTR followed by HMAC-SHA256, and opens them only after the tag matches.
// Sealed data is the ciphertext, then the 16-byte IV, then the 32-byte tag, so 5 bytes of text
// become 53. Encrypt and the two decrypting methods share tag and transform, which use keyed
// contexts cached on first use and fall back to per-call functions when contexts() returns null.
// The JSON functions at the end carry the two keys out and back in as base64.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIVSize = 16;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kOverhead = kIVSize + kTagSize;

// CTR is its own inverse: this both encrypts and decrypts, and may run in place (in == out).
base::Status CTRTransform(std::span<const std::uint8_t> key, const std::uint8_t* iv, const std::uint8_t* in,
                          std::uint8_t* out, std::size_t size) {
  // EVP takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be read
  // past its end.
  if (key.size() != kKeySize) return base::Fail(base::Error::FromRecord(KeySizeError{key.size()}));
  detail::CipherCtx ctx = detail::NewCipherCtx();
  if (EVP_EncryptInit_ex2(ctx.get(), detail::AES256CTR(), key.data(), iv, nullptr) != 1) {
    return base::Fail(detail::OpenSSLError("AES-CTR init"));
  }
  // EVP lengths are int, so large input goes in pieces. The context carries the counter from one
  // update to the next, which makes the pieces one continuous key stream.
  for (std::size_t done = 0; done < size;) {
    std::size_t piece = std::min(size - done, detail::kMaxUpdate);
    int outl = 0;
    // CTR writes as many bytes as it reads, so outl needs no look and no final call is made.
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
  // A missing or null member counts as an empty key, not an error. Loading then succeeds, and
  // Encrypt later refuses with KeySizeError for size 0.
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

base::Result<base::Bytes> AESCTRHelper::Encrypt(std::span<const std::uint8_t> plaintext) const {
  if (AESKey.size() != kKeySize) return base::Fail(base::Error::FromRecord(KeySizeError{AESKey.size()}));
  const std::size_t n = plaintext.size();
  base::Bytes out;
  out.reserve(n + kOverhead);
  out.resize(n + kIVSize);
  std::uint8_t* iv = out.data() + n;
  if (auto st = ReadRandom({iv, kIVSize}); !st) return base::Fail(st.error());
  if (auto st = CTRTransform(AESKey.Span(), iv, plaintext.data(), out.data(), n); !st) return base::Fail(st.error());
  auto tag = HMACSHA256(HMACKey.Span(), out);
  if (!tag) return base::Fail(tag.error());
  out.insert(out.end(), tag->begin(), tag->end());
  return out;
}

base::Result<base::Bytes> AESCTRHelper::Decrypt(base::Bytes sealed) const {
  if (sealed.size() < kOverhead) return base::Fail(ErrInputTooShort);
  const std::size_t n = sealed.size() - kOverhead;
  std::span<const std::uint8_t> all(sealed);
  auto tag = HMACSHA256(HMACKey.Span(), all.first(n + kIVSize));
  if (!tag) return base::Fail(tag.error());
  if (!ConstantTimeEqual(*tag, all.last(kTagSize))) return base::Fail(ErrHMACMismatch);
  if (auto st = CTRTransform(AESKey.Span(), sealed.data() + n, sealed.data(), sealed.data(), n); !st) {
    return base::Fail(st.error());
  }
  sealed.resize(n);
  return sealed;
}

// The object holds both raw keys, merely base64-encoded, so handle it as a secret. The member
// names must match those FromJSONValue looks up.
nlohmann::ordered_json AESCTRHelper::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["aes_key"] = base::Base64Encode(AESKey.Span());
  j["hmac_key"] = base::Base64Encode(HMACKey.Span());
  return j;
}

base::Result<AESCTRHelper> AESCTRHelper::FromJSON(const nlohmann::ordered_json& value) { return FromJSONValue(value); }

base::Result<AESCTRHelper> AESCTRHelper::FromJSON(const nlohmann::json& value) { return FromJSONValue(value); }

// The two keys are drawn separately, so neither can be derived from the other.
AESCTRHelper NewAESCTRHelper() { return AESCTRHelper{GenerateKey(kKeySize), GenerateKey(kKeySize)}; }

}  // namespace quolink::crypto
