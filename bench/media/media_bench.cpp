// Media transfer over loopback against its floor, and the download's peak memory.
//
// Upload: UploadMedia of 20 MiB (fresh key, sealing, start, finalize) against the floor of one raw
// AES-256-GCM pass over the same 20 MiB plus a bare libcurl POST of the sealed bytes to a started
// upload URL of the simulator. Download: DownloadMedia of the same file read to its end against one raw
// AES-256-GCM pass plus a bare libcurl GET of the same body. Wall time, since the simulator's side of
// the transfer is part of both. Ratio = floor / ours (goal at least 0.7).
//
// Memory: the peak of live heap bytes (operator new, replaced in this binary) while a generated body of
// 20 MiB or 200 MiB is downloaded and read to its end; a streamed download keeps it flat.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "bare_curl_headers.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/logger.h"
#include "heap_peak.h"
#include "quolink/client/client.h"
#include "quolink/media/media_headers.h"
#include "quolink/session/settings.h"
#include "sim_process.h"

namespace {

constexpr std::size_t kSize = 20 * 1024 * 1024;

struct Setup {
  quolink::testing::SimProcess sim;
  std::shared_ptr<quolink::AuthData> auth;
  std::unique_ptr<quolink::Client> client;
  base::Bytes data;
  conversations::MediaContent uploaded;

  Setup() {
    sim.UseForClient();
    sim.Post("/recording", {{"on", false}});
    std::string doc = sim.Post("/sessions", {{"kind", "qr"}})["document"];
    auth = *quolink::AuthData::UnmarshalJSON(doc);
    client = std::make_unique<quolink::Client>(auth, std::nullopt, base::Logger::Nop(), quolink::HTTPSettings{});
    data.resize(kSize);
    RAND_bytes(data.data(), static_cast<int>(data.size()));
    uploaded = *client->UploadMedia(base::Context::Background(), data, "bench.bin", "application/zip");
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// One AES-256-GCM pass over the whole buffer, in place, the way a single-shot sealing would do it.
void RawGCM(base::Bytes& buf, bool encrypt) {
  static const unsigned char key[32] = {1};
  static const unsigned char iv[12] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(buf.data());
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_UploadMedia(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    auto content = s.client->UploadMedia(base::Context::Background(), s.data, "bench.bin", "application/zip");
    if (!content) {
      state.SkipWithError(content.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_UploadMedia)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

void BM_UploadFloor(benchmark::State& state) {
  Setup& s = Shared();
  const std::size_t sealedSize = 2 + kSize + (kSize + 32739) / 32740 * 28;
  std::string sealed(sealedSize, 'x');
  sealed[0] = '\0';
  sealed[1] = '\x0f';
  CURL* easy = curl_easy_init();
  base::Bytes buf = s.data;
  for (auto _ : state) {
    state.PauseTiming();
    auto start = s.client->StartUploadMedia(base::Context::Background(), std::string(2, '\0'), "application/zip");
    quolink::HTTPHeaders headers;
    quolink::util::BuildUploadHeaders(headers, std::to_string(sealed.size()), "upload, finalize", "0",
                                      "application/zip", "");
    curl_slist* list = bench::BareCurlHeaders(headers);
    state.ResumeTiming();
    RawGCM(buf, true);
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, start->UploadURL.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, sealed.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sealed.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    if (CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    state.PauseTiming();
    curl_slist_free_all(list);
    state.ResumeTiming();
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_UploadFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

// Reads a download to its end through a buffer of the given size; returns the plaintext length.
base::Result<std::uint64_t> Drain(quolink::Client& client, const std::string& id, const std::string& key) {
  auto stream = client.DownloadMedia(base::Context::Background(), id, base::Bytes(key.begin(), key.end()));
  if (!stream) return base::Fail(stream.error());
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t total = 0;
  while (true) {
    auto n = (*stream)->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    total += *n;
  }
  (void)(*stream)->Close();
  return total;
}

void BM_DownloadMedia(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    auto n = Drain(*s.client, s.uploaded.mediaid(), s.uploaded.decryptionkey());
    if (!n || *n != kSize) {
      state.SkipWithError(n ? "short download" : n.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadMedia)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

void BM_DownloadFloor(benchmark::State& state) {
  Setup& s = Shared();
  CURL* easy = curl_easy_init();
  base::Bytes buf = s.data;
  for (auto _ : state) {
    state.PauseTiming();
    client::DownloadAttachmentRequest req;
    req.mutable_info()->set_attachmentid(s.uploaded.mediaid());
    req.mutable_info()->set_encrypted(true);
    req.mutable_authdata()->set_tachyonauthtoken(std::string(s.auth->Token().TachyonAuthToken.View()));
    quolink::HTTPHeaders headers;
    quolink::util::AddDownloadHeaders(headers, base::Base64Encode(req.SerializeAsString()));
    curl_slist* list = bench::BareCurlHeaders(headers);
    std::string url = quolink::RelayAPIBase() + "/upload";
    state.ResumeTiming();
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    if (CURLcode rc = curl_easy_perform(easy); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    RawGCM(buf, false);
    state.PauseTiming();
    curl_slist_free_all(list);
    state.ResumeTiming();
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

// Peak live heap bytes above the level before the download, for a generated body of state.range(0) MiB.
void BM_DownloadPeakMemory(benchmark::State& state) {
  Setup& s = Shared();
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
  auto generated = s.sim.Post("/media/generate", {{"size", size}});
  std::string id = generated["media_id"];
  auto key = *base::Base64Decode(generated["key_b64"].get<std::string>());
  std::int64_t peakAbove = 0;
  for (auto _ : state) {
    std::int64_t before = benchheap::Live();
    benchheap::ResetPeak();
    auto n = Drain(*s.client, id, std::string(key.begin(), key.end()));
    if (!n || *n != size) {
      state.SkipWithError(n ? "short download" : n.error().message().c_str());
      break;
    }
    peakAbove = std::max(peakAbove, benchheap::Peak() - before);
  }
  state.counters["peak_heap_KiB"] = static_cast<double>(peakAbove) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DownloadPeakMemory)->Arg(20)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
