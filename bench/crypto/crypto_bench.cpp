// Payload encryption throughput against raw OpenSSL passes over the same data, measured interleaved in
// the same iterations, and the memory the media stream reader needs as the body grows.
//
// Each throughput benchmark times our operation and its baseline alternately in every iteration, in CPU
// time of the benchmark thread (the machine is shared, and wall time would count time spent descheduled),
// and reports ratio = baseline time / our time over the fastest iteration of each. Goal: ratio >= 0.8.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "crypto/aesctr.h"
#include "crypto/aesgcm.h"
#include "crypto/aesgcmstream.h"
#include "crypto/generate.h"
#include "crypto/hash.h"

#include "alloc_counter.h"

namespace {

// CPU time of the calling thread, in seconds.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBodySize = 20 * kMiB;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

base::Bytes Plain(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return b;
}

// Raw EVP passes: the physical limit we compare against.
void RawCTR(std::span<const std::uint8_t> key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
            std::size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  Check(EVP_EncryptInit_ex2(ctx, EVP_aes_256_ctr(), key.data(), iv, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(n)) == 1,
        "raw CTR");
  EVP_CIPHER_CTX_free(ctx);
}

void RawHMAC(std::span<const std::uint8_t> key, const std::uint8_t* in, std::size_t n, std::uint8_t* tag) {
  std::size_t len = 0;
  Check(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), in, n, tag, 32, &len) != nullptr,
        "raw HMAC");
}

// One GCM pass with a single nonce; the decrypting pass skips the (constant-cost) tag check.
void RawGCM(const base::Bytes& key, const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool encrypt) {
  static const std::uint8_t nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  Check(EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) == 1,
        "raw GCM");
  if (encrypt) {
    std::uint8_t tag[16];
    Check(EVP_EncryptFinal_ex(ctx, out + outl, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1,
          "raw GCM tag");
  }
  EVP_CIPHER_CTX_free(ctx);
}

// Runs `ours` and `baseline` (and `alt_baseline`, when given, reported as counter `alt_name`)
// alternately, timing each; reports the ratio of their best times.
template <class Setup, class Ours, class Baseline>
void Compare(benchmark::State& state, std::size_t bytes, Setup setup, Ours ours, Baseline baseline,
             const char* alt_name = nullptr, const std::function<void()>& alt_baseline = {}) {
  double best_ours = 1e30, best_base = 1e30, best_fresh = 1e30;
  for (auto _ : state) {
    setup();
    const double t0 = ThreadSeconds();
    ours();
    const double t1 = ThreadSeconds();
    baseline();
    const double t2 = ThreadSeconds();
    if (alt_baseline) {
      alt_baseline();
      best_fresh = std::min(best_fresh, ThreadSeconds() - t2);
    }
    const double o = t1 - t0;
    best_ours = std::min(best_ours, o);
    best_base = std::min(best_base, t2 - t1);
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ratio"] = best_base / best_ours;
  state.counters["ours_MiBps"] = static_cast<double>(bytes) / kMiB / best_ours;
  state.counters["raw_MiBps"] = static_cast<double>(bytes) / kMiB / best_base;
  if (alt_baseline) state.counters[alt_name] = best_fresh / best_ours;
}

void BM_AESCTREncrypt(benchmark::State& state) {
  const auto helper = quolink::crypto::NewAESCTRHelper();
  const base::Bytes plain = Plain(kBodySize);
  base::Bytes raw_out(kBodySize + 48);
  const std::uint8_t iv[16] = {1};
  Compare(
      state, kBodySize, [] {},
      [&] {
        auto sealed = helper.Encrypt(plain);
        Check(sealed && sealed->size() == kBodySize + 48, "Encrypt");
        benchmark::DoNotOptimize(sealed->data());
      },
      [&] {
        RawCTR(helper.AESKey.Span(), iv, plain.data(), raw_out.data(), kBodySize);
        std::memcpy(raw_out.data() + kBodySize, iv, 16);
        RawHMAC(helper.HMACKey.Span(), raw_out.data(), kBodySize + 16, raw_out.data() + kBodySize + 16);
        benchmark::DoNotOptimize(raw_out.data());
      });
}

void BM_AESCTRDecrypt(benchmark::State& state) {
  const auto helper = quolink::crypto::NewAESCTRHelper();
  const base::Bytes sealed = *helper.Encrypt(Plain(kBodySize));
  base::Bytes input, raw_buf(sealed.size());
  std::uint8_t tag[32];
  Compare(
      state, kBodySize,
      [&] {
        // Decrypt consumes its buffer; the copy is made outside the timed section, for both sides.
        input = sealed;
        std::memcpy(raw_buf.data(), sealed.data(), sealed.size());
      },
      [&] {
        auto plain = helper.Decrypt(std::move(input));
        Check(plain && plain->size() == kBodySize, "Decrypt");
        benchmark::DoNotOptimize(plain->data());
      },
      [&] {
        RawHMAC(helper.HMACKey.Span(), raw_buf.data(), kBodySize + 16, tag);
        Check(CRYPTO_memcmp(tag, raw_buf.data() + kBodySize + 16, 32) == 0, "raw tag");
        RawCTR(helper.AESKey.Span(), raw_buf.data() + kBodySize, raw_buf.data(), raw_buf.data(), kBodySize);
        benchmark::DoNotOptimize(raw_buf.data());
      });
}

void BM_MediaEncryptData(benchmark::State& state) {
  const base::Bytes key = quolink::crypto::GenerateKey(32);
  const auto helper = *quolink::crypto::NewAESGCMHelper(key);
  const base::Bytes plain = Plain(kBodySize);
  base::Bytes raw_out(kBodySize);
  Compare(
      state, kBodySize, [] {},
      [&] {
        base::Bytes body = helper->EncryptData(plain);
        benchmark::DoNotOptimize(body.data());
      },
      [&] {
        RawGCM(key, plain.data(), raw_out.data(), kBodySize, /*encrypt=*/true);
        benchmark::DoNotOptimize(raw_out.data());
      },
      // The same raw pass into a newly allocated result, as EncryptData must return one.
      "ratio_fresh_out",
      [&] {
        base::Bytes fresh(kBodySize);
        RawGCM(key, plain.data(), fresh.data(), kBodySize, /*encrypt=*/true);
        benchmark::DoNotOptimize(fresh.data());
      });
}

// A body in memory, read the way an HTTP body is: in pieces of at most 64 KiB.
class MemorySource : public quolink::crypto::ByteSource {
 public:
  explicit MemorySource(const base::Bytes& data) : data_(data) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    std::size_t n = std::min({dst.size(), data_.size() - pos_, std::size_t{64 * 1024}});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  const base::Bytes& data_;
  std::size_t pos_ = 0;
};

class DiscardSink : public quolink::crypto::ByteSink {
 public:
  std::uint64_t total = 0;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    total += data.size();
    return data.size();
  }
};

void BM_MediaStreamDecrypt(benchmark::State& state) {
  const base::Bytes key = quolink::crypto::GenerateKey(32);
  const auto helper = *quolink::crypto::NewAESGCMHelper(key);
  const base::Bytes body = helper->EncryptData(Plain(kBodySize));
  const base::Bytes plain = Plain(kBodySize);
  base::Bytes raw_out(kBodySize);
  Compare(
      state, kBodySize, [] {},
      [&] {
        quolink::crypto::AESGCMDecryptStream stream(helper, std::make_unique<MemorySource>(body));
        DiscardSink sink;
        auto n = stream.WriteTo(sink);
        Check(n && *n == kBodySize, "stream decrypt");
      },
      [&] {
        RawGCM(key, plain.data(), raw_out.data(), kBodySize, /*encrypt=*/false);
        benchmark::DoNotOptimize(raw_out.data());
      },
      // The raw pass plus the one copy any reader of a streamed body makes (body into its buffer).
      "ratio_incl_body_copy",
      [&] {
        std::memcpy(raw_out.data(), body.data(), kBodySize);
        RawGCM(key, raw_out.data(), raw_out.data(), kBodySize, /*encrypt=*/false);
        benchmark::DoNotOptimize(raw_out.data());
      });
}

// Produces a media body chunk by chunk on demand, so the body never exists in memory as a whole.
class GeneratedBody : public quolink::crypto::ByteSource {
 public:
  GeneratedBody(const base::Bytes& key, std::uint64_t plain_size)
      : key_(key), left_(plain_size), chunk_(quolink::crypto::kMediaChunkSize) {
    pending_ = {0x00, 15};
  }
  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    benchalloc::Paused paused;
    if (pos_ == pending_.size()) {
      if (left_ == 0) return 0;
      next();
    }
    std::size_t n = std::min(dst.size(), pending_.size() - pos_);
    std::memcpy(dst.data(), pending_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  void next() {
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(left_, quolink::crypto::kMediaChunkPlaintext));
    left_ -= len;
    const std::uint8_t aad[5] = {static_cast<std::uint8_t>(left_ == 0 ? 1 : 0), static_cast<std::uint8_t>(index_ >> 24),
                                 static_cast<std::uint8_t>(index_ >> 16), static_cast<std::uint8_t>(index_ >> 8),
                                 static_cast<std::uint8_t>(index_)};
    std::uint8_t* nonce = chunk_.data();
    std::memset(nonce, 0, 12);
    std::memcpy(nonce, &index_, sizeof index_);
    std::uint8_t* ct = nonce + 12;
    std::memset(ct, 0x5a, len);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    Check(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key_.data(), nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &outl, aad, 5) == 1 &&
              EVP_EncryptUpdate(ctx, ct, &outl, ct, static_cast<int>(len)) == 1 &&
              EVP_EncryptFinal_ex(ctx, ct + outl, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct + len) == 1,
          "generated chunk");
    EVP_CIPHER_CTX_free(ctx);
    pending_.assign(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(len + 28));
    pos_ = 0;
    ++index_;
  }

  const base::Bytes& key_;
  std::uint64_t left_;
  std::uint32_t index_ = 0;
  base::Bytes chunk_;
  base::Bytes pending_;
  std::size_t pos_ = 0;
};

// Streams a generated body of state.range(0) MiB through WriteTo. Allocations are counted in the stream
// only (the generator pauses counting); peak_rss_MiB is the whole process's, meaningful when this
// benchmark runs alone in the process (see bench/RESULTS.md).
void BM_MediaStreamMemory(benchmark::State& state) {
  const base::Bytes key = quolink::crypto::GenerateKey(32);
  const auto helper = *quolink::crypto::NewAESGCMHelper(key);
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  std::uint64_t allocs = 0, alloc_bytes = 0;
  for (auto _ : state) {
    auto source = std::make_unique<GeneratedBody>(key, size);
    quolink::crypto::AESGCMDecryptStream stream(helper, std::move(source));
    DiscardSink sink;
    benchalloc::Start();
    auto n = stream.WriteTo(sink);
    const benchalloc::Counts counts = benchalloc::Stop();
    Check(n && *n == size, "generated body");
    allocs = counts.allocs;
    alloc_bytes = counts.bytes;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["alloc_bytes"] = static_cast<double>(alloc_bytes);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_AESCTREncrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AESCTRDecrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MediaEncryptData)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MediaStreamDecrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MediaStreamMemory)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Check(benchalloc::InstallOpenSSLHooks(), "OpenSSL allocator hooks");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
