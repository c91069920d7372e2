// AESGCMDecryptStream: a reference body, round trips at the chunk boundaries, and every way a body can
// be damaged, checking that only authenticated plaintext ever comes out.
#include "crypto/aesgcmstream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"

namespace {

using cryptotest::Hex;
using cryptotest::MemorySource;
using cryptotest::Pattern;
using cryptotest::VectorSink;
using quolink::crypto::AESGCMDecryptStream;
using quolink::crypto::AESGCMHelper;

const base::Bytes kKey = [] {
  base::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();

std::shared_ptr<const AESGCMHelper> Helper() { return *quolink::crypto::NewAESGCMHelper(kKey); }

AESGCMDecryptStream Open(base::Bytes body, std::size_t max_read = SIZE_MAX) {
  return AESGCMDecryptStream(Helper(), std::make_unique<MemorySource>(std::move(body), max_read));
}

// Reads everything through Read with destinations of `step` bytes.
base::Result<base::Bytes> ReadAll(AESGCMDecryptStream& s, std::size_t step) {
  base::Bytes out;
  base::Bytes buf(step);
  while (true) {
    auto n = s.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    EXPECT_LE(*n, step);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Written independently of EncryptData: key 00..1f, chunk size 64 (exponent 6), plaintext bytes
// 100..149 in a 36-byte and a 14-byte chunk with fixed nonces a0..ab and b0..bb.
TEST(AESGCMStream, OpensReferenceBody) {
  const base::Bytes body =
      Hex("0006a0a1a2a3a4a5a6a7a8a9aaab827d1a4a2da268d40e08e9bc770bb2ad04d92f67eace3817e07358f9ff2af78256f3c1786206"
          "8f4ad6fe5e332eb7beaf5ea0cbb1b0b1b2b3b4b5b6b7b8b9babb11dcd020604035d0d769053159c86b926196e036e23d4737f559"
          "6c05aa06");
  base::Bytes expected;
  for (int i = 100; i < 150; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  auto s = Open(body);
  auto plain = ReadAll(s, 1000);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, expected);
}

TEST(AESGCMStream, RoundTripsAtChunkBoundaries) {
  for (std::size_t n : {1u, 32740u, 32741u, 65480u, 65481u, 100000u}) {
    const base::Bytes plain = Pattern(n);
    const base::Bytes body = Helper()->EncryptData(plain);
    for (std::size_t step : {1u, 7u, 4096u, 40000u}) {
      // A source that trickles 3 bytes at a time exercises the refill loop as well.
      auto s = Open(body, step == 7 ? 3 : SIZE_MAX);
      auto got = ReadAll(s, step);
      ASSERT_TRUE(got) << n << "/" << step << ": " << got.error().message();
      EXPECT_EQ(*got, plain) << n << "/" << step;
      auto again = s.Read(std::span<std::uint8_t>(base::Bytes(4).data(), 4));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, 0u);
    }
    auto s = Open(body);
    VectorSink sink;
    auto total = s.WriteTo(sink);
    ASSERT_TRUE(total) << total.error().message();
    EXPECT_EQ(*total, n);
    EXPECT_EQ(sink.data, plain);
  }
}

TEST(AESGCMStream, WriteToAfterPartialRead) {
  const base::Bytes plain = Pattern(40000);
  auto s = Open(Helper()->EncryptData(plain));
  base::Bytes head(10);
  ASSERT_EQ(*s.Read(head), 10u);
  VectorSink sink;
  auto total = s.WriteTo(sink);
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, plain.size() - 10);
  head.insert(head.end(), sink.data.begin(), sink.data.end());
  EXPECT_EQ(head, plain);
}

TEST(AESGCMStream, HeaderErrors) {
  struct Case {
    base::Bytes body;
    std::string message;
  };
  const Case cases[] = {
      {{}, "end of stream"},
      {{0x00, 0x0f}, "unexpected end of stream"},
      {{0x01, 0x0f, 0x00}, "invalid first-byte header signature (got=1, expected=0)"},
      {{0x08, 0x0f, 0x00}, "invalid first-byte header signature (got=10, expected=0)"},
      {{0x00, 23, 0x00}, "chunk size too large (8388608 > 4194304)"},
      {{0x00, 63, 0x00}, "chunk size too large (9223372036854775808 > 4194304)"},
      // Exponent 64 and up means a chunk size of 0: nothing can authenticate.
      {{0x00, 64, 0x00}, "failed to decrypt chunk #1: invalid encrypted data length (got=0)"},
      // The third byte is only the look-ahead; a chunk needs at least one byte after it.
      {{0x00, 0x0f, 0x00}, "failed to read chunk #1: end of stream"},
      {{0x00, 0x0f, 0x00, 0x01}, "failed to decrypt chunk #1: invalid encrypted data length (got=2)"},
      {{0x00, 0x0f, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "failed to decrypt chunk #1: invalid encrypted data length (got=11)"},
  };
  for (const auto& c : cases) {
    auto s = Open(c.body);
    base::Bytes buf(16);
    auto r = s.Read(buf);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto s = Open({0x00, 0x0f});
  base::Bytes buf(16);
  EXPECT_TRUE(s.Read(buf).error().Is(quolink::crypto::ErrUnexpectedEndOfStream));
}

TEST(AESGCMStream, EmptyPlaintextSealsToHeaderOnly) {
  const base::Bytes body = Helper()->EncryptData({});
  EXPECT_EQ(body, (base::Bytes{0x00, 0x0f}));
  auto s = Open(body);
  VectorSink sink;
  auto r = s.WriteTo(sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(quolink::crypto::ErrUnexpectedEndOfStream));
}

// Three chunks: 32740 + 32740 + 1 bytes of plaintext.
TEST(AESGCMStream, DamagedBodiesNeverYieldUnauthenticatedPlaintext) {
  const base::Bytes plain = Pattern(65481);
  const base::Bytes body = Helper()->EncryptData(plain);
  constexpr std::size_t kChunk = 32768;
  constexpr std::size_t c1 = 2, c2 = 2 + kChunk, c3 = 2 + 2 * kChunk;
  auto cut = [&](std::size_t len) {
    return base::Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
  };
  auto flip = [&](std::size_t at) {
    base::Bytes b = body;
    b[at] ^= 0x80;
    return b;
  };
  auto swap12 = [&] {
    base::Bytes b = body;
    std::rotate(b.begin() + c1, b.begin() + c2, b.begin() + c3);  // chunks are equal in size
    return b;
  };
  auto append = [&] {
    base::Bytes b(body.size() + 1, 0);
    std::copy(body.begin(), body.end(), b.begin());
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes body;
    std::size_t good_chunks;  // chunks whose plaintext may come out before the failure
    int failing_chunk;
  };
  const Case cases[] = {
      {"cut after chunk 1", cut(c2), 0, 1},
      {"cut after chunk 2", cut(c3), 1, 2},
      {"cut inside chunk 2", cut(c2 + 1000), 1, 2},
      {"last byte dropped", cut(body.size() - 1), 2, 3},
      {"trailing byte", append(), 2, 3},
      {"chunks 1 and 2 swapped", swap12(), 0, 1},
      {"nonce of chunk 2 flipped", flip(c2 + 3), 1, 2},
      {"ciphertext of chunk 1 flipped", flip(c1 + 100), 0, 1},
      {"tag of chunk 3 flipped", flip(body.size() - 1), 2, 3},
  };
  for (const auto& c : cases) {
    const std::string want = "failed to decrypt chunk #" + std::to_string(c.failing_chunk) + ": ";
    const base::Bytes good(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.good_chunks * 32740));
    {
      auto s = Open(c.body);
      VectorSink sink;
      auto r = s.WriteTo(sink);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << c.name << ": " << r.error().message();
      EXPECT_EQ(sink.data, good) << c.name;
    }
    {
      auto s = Open(c.body, 5000);
      base::Bytes out;
      base::Bytes buf(999);
      base::Result<std::size_t> r;
      while ((r = s.Read(buf)) && *r > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(out, good) << c.name;
      // The failure is final: retrying must not skip ahead to a later chunk that would authenticate.
      auto again = s.Read(buf);
      ASSERT_FALSE(again) << c.name;
      EXPECT_EQ(again.error(), r.error());
    }
  }
}

TEST(AESGCMStream, SourceErrorsAreWrappedWithChunkNumber) {
  const base::Bytes body = Helper()->EncryptData(Pattern(40000));
  auto source = std::make_unique<MemorySource>(body);
  source->fail_at = 2 + 32768 + 10;
  const base::Error cause = source->read_error;
  AESGCMDecryptStream s(Helper(), std::move(source));
  VectorSink sink;
  auto r = s.WriteTo(sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read chunk #2: connection reset");
  EXPECT_TRUE(r.error().Is(cause));
  EXPECT_EQ(sink.data.size(), 32740u);

  // A source that reports a premature end once everything has arrived is read as a complete body.
  auto early_end = std::make_unique<MemorySource>(body);
  early_end->fail_at = body.size();
  early_end->read_error = quolink::crypto::ErrUnexpectedEndOfStream;
  AESGCMDecryptStream complete(Helper(), std::move(early_end));
  VectorSink all;
  auto done = complete.WriteTo(all);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, 40000u);

  auto header_fail = std::make_unique<MemorySource>(body);
  header_fail->fail_at = 1;
  header_fail->read_error = cause;
  AESGCMDecryptStream h(Helper(), std::move(header_fail));
  base::Bytes buf(8);
  auto hr = h.Read(buf);
  ASSERT_FALSE(hr);
  EXPECT_TRUE(hr.error().Is(cause));
}

TEST(AESGCMStream, WriteToSinkFailures) {
  const base::Bytes plain = Pattern(70000);
  const base::Bytes body = Helper()->EncryptData(plain);
  struct Case {
    const char* name;
    VectorSink::Mode mode;
    std::size_t limit;
    std::size_t read_first;
    std::string message;
  };
  const Case cases[] = {
      {"short chunk write", VectorSink::Mode::kShortAfterLimit, 40000, 0, "failed to write chunk #2: short write"},
      {"failing chunk write", VectorSink::Mode::kFailAfterLimit, 100, 0, "failed to write chunk #1: disk full"},
      {"short leftover write", VectorSink::Mode::kShortAfterLimit, 5, 10,
       "failed to write existing unread data: short write"},
      {"failing leftover write", VectorSink::Mode::kFailAfterLimit, 5, 10,
       "failed to write existing unread data: disk full"},
  };
  for (const auto& c : cases) {
    auto s = Open(body);
    if (c.read_first > 0) {
      base::Bytes head(c.read_first);
      ASSERT_EQ(*s.Read(head), c.read_first);
    }
    VectorSink sink(c.mode, c.limit);
    auto r = s.WriteTo(sink);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    if (c.mode == VectorSink::Mode::kShortAfterLimit) {
      EXPECT_TRUE(r.error().Is(quolink::crypto::ErrShortWrite));
    }
  }
}

TEST(AESGCMStream, CloseClosesSourceInAnyState) {
  bool closed = false;
  AESGCMDecryptStream fresh(Helper(), std::make_unique<MemorySource>(base::Bytes{}, SIZE_MAX, &closed));
  EXPECT_TRUE(fresh.Close());
  EXPECT_TRUE(closed);

  closed = false;
  AESGCMDecryptStream done(Helper(),
                           std::make_unique<MemorySource>(Helper()->EncryptData(Pattern(5)), SIZE_MAX, &closed));
  VectorSink sink;
  ASSERT_TRUE(done.WriteTo(sink));
  EXPECT_TRUE(done.Close());
  EXPECT_TRUE(closed);
}

}  // namespace
