// CPU time the client spends per small binary request (makeProtobufHTTPRequest + typedHTTPResponse),
// against the same request sent through bare libcurl with one reused easy handle: the floor of the stack.
//
// Both talk to brindlex-phone-sim over loopback with connection reuse; the simulator answers every
// request with a canned empty 200. CPU time is the calling thread's, and the client does all of its
// work on the calling thread, so the simulator's own time is never counted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "bare_curl_headers.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/uuid.h"
#include "quolink/session/settings.h"
#include "quolink/session/stop_switch.h"
#include "quolink/web/relay_headers.h"
#include "quolink/web/web_requests.h"
#include "quoproto/fixed_records.h"
#include "sim_process.h"

namespace {

struct Setup {
  quolink::testing::SimProcess sim;
  std::shared_ptr<quolink::AuthData> auth;
  quolink::StopSwitch stop{base::SystemClock()};
  std::unique_ptr<quolink::WebRequests> requests;
  authentication::RevokeRelayPairingRequest request;
  std::string url;

  Setup() {
    sim.UseForClient();
    sim.Post("/recording", {{"on", false}});
    std::string doc = sim.Post("/sessions", {{"kind", "qr"}})["document"];
    auth = *quolink::AuthData::UnmarshalJSON(doc);
    requests =
        std::make_unique<quolink::WebRequests>(auth, quolink::ResolveWebClientAPIKey().Value, quolink::HTTPSettings{},
                                               stop, base::SystemClock(), base::Logger::Nop());
    url = quolink::RelayAPIBase() + std::string(quolink::kRevokeRelayPairingPath);
    sim.Fault({{"path", std::string(quolink::kRevokeRelayPairingPath)},
               {"count", -1},
               {"status", 200},
               {"body_b64", ""},
               {"content_type", "application/x-protobuf"}});
    request.mutable_authmessage()->set_requestid(base::UUID::NewRandom().String());
    request.mutable_authmessage()->set_tachyonauthtoken(std::string(auth->Token().TachyonAuthToken.View()));
    *request.mutable_authmessage()->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
    *request.mutable_browser() = *auth->Browser();
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_ClientRequest(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    auto response = s.requests->typedHTTPResponse<authentication::RevokeRelayPairingResponse>(
        s.requests->makeProtobufHTTPRequest(s.url, s.request, quolink::kContentTypeProtobuf));
    if (!response) {
      state.SkipWithError(response.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ClientRequest)->MinTime(3.0);

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurl(benchmark::State& state) {
  Setup& s = Shared();
  std::string body = s.request.SerializeAsString();
  quolink::HTTPHeaders headers;
  quolink::util::BuildRelayHeaders(headers, quolink::ResolveWebClientAPIKey().Value, quolink::kContentTypeProtobuf,
                                   "*/*");
  curl_slist* list = bench::BareCurlHeaders(headers);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  for (auto _ : state) {
    CURLcode rc = curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) {
      state.SkipWithError("bare request failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
}
BENCHMARK(BM_BareCurl)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
