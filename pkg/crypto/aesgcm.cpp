// AES-256-GCM chunk sealing and opening through EVP, and the whole-body media writer.
#include "crypto/aesgcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "crypto/aesgcm_chunk.h"
#include "crypto/generate.h"

namespace quolink::crypto {
namespace detail {

ChunkAAD MakeChunkAAD(std::uint32_t index, bool last) {
  return {static_cast<std::uint8_t>(last ? 1 : 0), static_cast<std::uint8_t>(index >> 24),
          static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(index)};
}

GCMChunkCipher::GCMChunkCipher(std::span<const std::uint8_t> key, bool encrypt) : ctx_(NewCipherCtx()) {
  // Keying once and then changing only the nonce per chunk spares a key schedule per chunk.
  if (EVP_CipherInit_ex2(ctx_.get(), AES256GCM(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    Fatal(OpenSSLError("AES-GCM init").message());
  }
}

void GCMChunkCipher::encryptChunk(const std::uint8_t* nonce, std::span<const std::uint8_t> plaintext,
                                  std::span<const std::uint8_t> aad, std::uint8_t* out) {
  std::memcpy(out, nonce, kGCMNonceSize);
  std::uint8_t* ct = out + kGCMNonceSize;
  int outl = 0;
  if (EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx_.get(), ct, &outl, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_.get(), ct + outl, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), ct + plaintext.size()) !=
          1) {
    Fatal(OpenSSLError("AES-GCM seal").message());
  }
}

base::Result<std::span<std::uint8_t>> GCMChunkCipher::decryptChunk(std::span<std::uint8_t> chunk,
                                                                   std::span<const std::uint8_t> aad) {
  if (chunk.size() < kGCMNonceSize) {
    return base::Fail(base::Error::New(fmt::format("invalid encrypted data length (got={})", chunk.size())));
  }
  if (chunk.size() < kGCMNonceSize + kGCMTagSize) return base::Fail(ErrMessageAuthentication);
  std::span<std::uint8_t> body = chunk.subspan(kGCMNonceSize, chunk.size() - kGCMNonceSize - kGCMTagSize);
  std::uint8_t* tag = chunk.data() + chunk.size() - kGCMTagSize;
  int outl = 0;
  if (EVP_DecryptInit_ex2(ctx_.get(), nullptr, nullptr, chunk.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx_.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx_.get(), body.data(), &outl, body.data(), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), tag) != 1) {
    OPENSSL_cleanse(body.data(), body.size());
    return base::Fail(OpenSSLError("AES-GCM open"));
  }
  if (EVP_DecryptFinal_ex(ctx_.get(), body.data() + outl, &outl) != 1) {
    // Decryption ran in place before the tag could be checked; leave no unauthenticated plaintext behind.
    OPENSSL_cleanse(body.data(), body.size());
    ERR_clear_error();
    return base::Fail(ErrMessageAuthentication);
  }
  return body;
}

}  // namespace detail

base::Result<std::shared_ptr<const AESGCMHelper>> AESGCMHelper::New(std::span<const std::uint8_t> key) {
  if (key.size() != 32) {
    return base::Fail(base::Error::New(fmt::format("unsupported AES key length (got={} expected=32)", key.size())));
  }
  return std::shared_ptr<const AESGCMHelper>(new AESGCMHelper(base::Bytes(key.begin(), key.end())));
}

namespace {

// Appends the chunked format of plaintext to out (a byte vector or a string) under key.
template <typename Buffer>
void SealInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext, Buffer& out) {
  const std::size_t n = plaintext.size();
  const std::size_t chunks = (n + kMediaChunkPlaintext - 1) / kMediaChunkPlaintext;
  out.reserve(out.size() + 2 + n + chunks * (kGCMNonceSize + kGCMTagSize));
  out.push_back(0x00);
  out.push_back(static_cast<typename Buffer::value_type>(kMediaChunkSizeExponent));
  detail::GCMChunkCipher cipher(key, /*encrypt=*/true);
  // Nonces are drawn from the random source in batches: one call per chunk cost about a fifth of the
  // cipher's own time.
  constexpr std::size_t kBatch = 64;
  std::array<std::uint8_t, kBatch * kGCMNonceSize> nonces;
  for (std::size_t i = 0; i < chunks; ++i) {
    if (i % kBatch == 0) {
      const std::size_t count = std::min(kBatch, chunks - i);
      if (auto st = ReadRandom({nonces.data(), count * kGCMNonceSize}); !st) {
        detail::Fatal(base::Error::Wrap("out of randomness", st.error()).message());
      }
    }
    const std::size_t start = i * kMediaChunkPlaintext;
    const std::size_t len = std::min(kMediaChunkPlaintext, n - start);
    const bool last = start + len >= n;
    // Growing chunk by chunk inside the reserved capacity zero-fills each chunk just before it is
    // written, while it is in cache (neither container can grow uninitialised). Copying the plaintext
    // into place and sealing in place measured slower.
    const std::size_t at = out.size();
    out.resize(at + len + kGCMNonceSize + kGCMTagSize);
    cipher.encryptChunk(nonces.data() + (i % kBatch) * kGCMNonceSize, plaintext.subspan(start, len),
                        detail::MakeChunkAAD(static_cast<std::uint32_t>(i), last),
                        reinterpret_cast<std::uint8_t*>(out.data()) + at);
  }
}

}  // namespace

base::Bytes AESGCMHelper::EncryptData(std::span<const std::uint8_t> plaintext) const {
  base::Bytes out;
  SealInto(key_, plaintext, out);
  return out;
}

void AESGCMHelper::EncryptDataTo(std::span<const std::uint8_t> plaintext, std::string& out) const {
  SealInto(key_, plaintext, out);
}

}  // namespace quolink::crypto
