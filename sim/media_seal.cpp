// Sealing media chunks for generated download bodies, with OpenSSL's AES-256-GCM.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "media.h"

namespace sim::media_seal {

// Computes sealed lengths and seals single chunks, each with its own nonce and tag, so a body can
// be sent without being held whole. A length has to agree with the chunks made: 2 bytes per body
// plus 28 per chunk.
std::uint64_t SealedLength(std::uint64_t size) {
  if (size == 0) return 2;
  // Rounds up: 32741 bytes need (32741 + 32739) / 32740 = 2 chunks, so the result is 2 + 32741 +
  // 56 = 32799.
  std::uint64_t chunks = (size + kChunkPlain - 1) / kChunkPlain;
  return 2 + size + chunks * 28;
}

std::string SealChunk(const std::string& key, std::uint32_t index, bool last, const std::string& plain) {
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(12 + plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, 12) != 1) std::abort();
  // Binds position and end into the tag: the last chunk with index 258 gives 1, 0, 0, 1, 2.
  const unsigned char aad[5] = {static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(index >> 24),
                                static_cast<unsigned char>(index >> 16), static_cast<unsigned char>(index >> 8),
                                static_cast<unsigned char>(index)};
  int len = 0;
  // The additional data must go in before the plaintext, and the tag exists only after the final
  // call.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), o) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + 12 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()) == 1;
  if (!ok) std::abort();
  return out;
}

}  // namespace sim::media_seal
