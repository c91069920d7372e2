// AESGCMHelper: the GCM chunk primitive against published vectors and the layout EncryptData writes.
#include "crypto/aesgcm.h"

#include <gtest/gtest.h>

#include "crypto/aesgcm_chunk.h"
#include "test_util.h"

namespace {

using cryptotest::Hex;
using quolink::crypto::detail::GCMChunkCipher;
using quolink::crypto::detail::MakeChunkAAD;

// AES-256-GCM test cases 13 and 14 of the GCM submission (zero key, zero 96-bit IV, no AAD).
TEST(AESGCM, ChunkPrimitiveKnownAnswers) {
  GCMChunkCipher cipher(base::Bytes(32, 0), /*encrypt=*/false);
  base::Bytes tc14 = Hex("000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = cipher.decryptChunk(tc14, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(base::Bytes(plain->begin(), plain->end()), base::Bytes(16, 0));

  base::Bytes tc13 = Hex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
  auto empty = cipher.decryptChunk(tc13, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // Ciphertext byte flipped: in-place decryption would leave 0x01 at the front, so an all-zero region
  // shows the unauthenticated plaintext was wiped.
  base::Bytes bad = Hex("000000000000000000000000cfa7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto r = cipher.decryptChunk(bad, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(quolink::crypto::ErrMessageAuthentication));
  EXPECT_EQ(base::Bytes(bad.begin() + 12, bad.end() - 16), base::Bytes(16, 0));

  base::Bytes short_chunk(11, 0);
  auto s = cipher.decryptChunk(short_chunk, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid encrypted data length (got=11)");
}

TEST(AESGCM, RejectsKeysOtherThan32Bytes) {
  for (std::size_t n : {0u, 16u, 24u, 31u, 33u}) {
    auto h = quolink::crypto::NewAESGCMHelper(base::Bytes(n, 1));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "unsupported AES key length (got=" + std::to_string(n) + " expected=32)");
  }
}

TEST(AESGCM, EncryptDataLayout) {
  auto helper = quolink::crypto::NewAESGCMHelper(base::Bytes(32, 7));
  ASSERT_TRUE(helper);
  const base::Bytes key(32, 7);
  struct Case {
    std::size_t plain;
    std::vector<std::size_t> chunks;  // wire sizes
  };
  const Case cases[] = {
      {0, {}}, {1, {29}}, {32740, {32768}}, {32741, {32768, 29}}, {65481, {32768, 32768, 29}},
  };
  // Both writers: the returned body, and the one appended to a caller's string after what it held.
  for (const bool appended : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(appended ? "EncryptDataTo" : "EncryptData");
      const base::Bytes plain = cryptotest::Pattern(c.plain);
      base::Bytes body;
      if (appended) {
        std::string out = "held";
        (*helper)->EncryptDataTo(plain, out);
        ASSERT_EQ(out.substr(0, 4), "held");
        body.assign(out.begin() + 4, out.end());
      } else {
        body = (*helper)->EncryptData(plain);
      }
      std::size_t expected = 2;
      for (std::size_t s : c.chunks) expected += s;
      ASSERT_EQ(body.size(), expected) << c.plain;
      EXPECT_EQ(body[0], 0x00);
      EXPECT_EQ(body[1], 15);
      // Each chunk opens with exactly its index and last flag, and with nothing else.
      GCMChunkCipher opener(key, /*encrypt=*/false);
      std::size_t off = 2;
      base::Bytes recovered;
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const bool last = i + 1 == c.chunks.size();
        base::Bytes chunk(body.begin() + static_cast<std::ptrdiff_t>(off),
                          body.begin() + static_cast<std::ptrdiff_t>(off + c.chunks[i]));
        base::Bytes copy = chunk;
        EXPECT_FALSE(opener.decryptChunk(copy, MakeChunkAAD(static_cast<std::uint32_t>(i), !last)));
        copy = chunk;
        EXPECT_FALSE(opener.decryptChunk(copy, MakeChunkAAD(static_cast<std::uint32_t>(i + 1), last)));
        auto p = opener.decryptChunk(chunk, MakeChunkAAD(static_cast<std::uint32_t>(i), last));
        ASSERT_TRUE(p) << "chunk " << i << " of " << c.plain;
        recovered.insert(recovered.end(), p->begin(), p->end());
        off += c.chunks[i];
      }
      EXPECT_EQ(recovered, plain);
    }
  }
  // Nonces are fresh per chunk and per call.
  base::Bytes a = (*helper)->EncryptData(cryptotest::Pattern(1));
  base::Bytes b = (*helper)->EncryptData(cryptotest::Pattern(1));
  EXPECT_NE(base::Bytes(a.begin() + 2, a.begin() + 14), base::Bytes(b.begin() + 2, b.begin() + 14));
}

TEST(AESGCM, ChunkAdditionalData) {
  EXPECT_EQ(MakeChunkAAD(0, false), (quolink::crypto::detail::ChunkAAD{0, 0, 0, 0, 0}));
  EXPECT_EQ(MakeChunkAAD(0x01020304, true), (quolink::crypto::detail::ChunkAAD{1, 1, 2, 3, 4}));
}

}  // namespace
