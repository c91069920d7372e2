// Client-side CPU time of one SendMessage answered by the simulated phone, against one bare libcurl
// POST of the same bytes to the same simulator: what the whole request road (envelope, sealing,
// pblite, HTTP, waiter, receive stream, decryption, typed answer) costs beyond the HTTP floor.
//
// The figure is the bench process's CPU time (all of its threads: caller, stream reader, ack
// interval), never the simulator's, which runs in its own process. The round trip also carries the
// phone's follow-up message update, which the client reads and acknowledges like any other event.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/logger.h"
#include "pblite/serialize.h"
#include "quolink/client.h"
#include "quolink/client_phone_link.h"
#include "quolink/phone/session_handler.h"
#include "quolink/settings.h"
#include "quolink/util/headers.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;

client::SendMessageRequest TextRequest() {
  client::SendMessageRequest req;
  req.set_conversationid("conv-alice");
  req.set_tmpid("tmp-bench");
  auto* payload = req.mutable_messagepayload();
  payload->set_tmpid("tmp-bench");
  payload->set_tmpid2("tmp-bench");
  payload->set_conversationid("conv-alice");
  payload->set_participantid("p-self");
  const std::string text = "Benchmark message of an ordinary length, about one line of a chat.";
  payload->add_messageinfo()->mutable_messagecontent()->set_content(text);
  payload->mutable_messagepayloadcontent()->mutable_messagecontent()->set_content(text);
  req.mutable_simpayload()->set_two(2);
  req.mutable_simpayload()->set_simnumber(1);
  return req;
}

struct Setup {
  quolink::testing::SimProcess sim;
  std::shared_ptr<quolink::AuthData> auth;
  std::unique_ptr<quolink::Client> client;
  base::Context ctx = base::Context::Background();
  client::SendMessageRequest request = TextRequest();
  std::string bareURL;
  std::string bareBody;  // the pblite envelope a SendMessage of `request` POSTs

  Setup() {
    sim.UseForClient();
    sim.Post("/recording", {{"on", false}});
    sim.Post("/phone/reset");
    std::string doc = sim.Post("/sessions", {{"kind", "qr"}})["document"];
    auth = *quolink::AuthData::UnmarshalJSON(doc);
    client = std::make_unique<quolink::Client>(auth, std::nullopt, base::Logger::Nop(), quolink::HTTPSettings{});
    if (auto st = client->Connect(ctx); !st) std::abort();
    // The post-connect sequence activates the session about 3 s after the stream opens.
    for (int i = 0; i < 200 && client->sessionHandler().sessionID().empty(); ++i) std::this_thread::sleep_for(50ms);
    if (client->sessionHandler().sessionID().empty()) std::abort();
    std::this_thread::sleep_for(500ms);  // let the default-app check finish too

    quolink::PhoneRequestParams params;
    params.Action = rpc::SEND_MESSAGE;
    params.Payload = &request;
    auto envelope = quolink::buildOutgoingEnvelope(*auth, params, "00000000-0000-4000-8000-000000000000",
                                                   client->sessionHandler().sessionID());
    bareBody = *pblite::Marshal(*envelope);
    // The floor goes to a path the phone does not handle, answered with a canned 200.
    bareURL = quolink::RelayAPIBase() + std::string(quolink::kRevokeRelayPairingPath);
    sim.Fault({{"path", std::string(quolink::kRevokeRelayPairingPath)},
               {"count", -1},
               {"status", 200},
               {"body_b64", ""},
               {"content_type", std::string(quolink::ContentTypePBLite)}});
  }
  ~Setup() { client->Disconnect(); }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_PhoneRoundTrip(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    auto answer = s.client->SendMessage(s.ctx, s.request);
    if (!answer || answer->status() != client::SendMessageResponse::SUCCESS) {
      state.SkipWithError(answer ? "phone refused the message" : answer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["body_bytes"] = static_cast<double>(s.bareBody.size());
}
BENCHMARK(BM_PhoneRoundTrip)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BareCurlSameSize(benchmark::State& state) {
  Setup& s = Shared();
  quolink::HTTPHeaders headers;
  quolink::util::BuildRelayHeaders(headers, quolink::ContentTypePBLite, "*/*");
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers.Fields()) list = curl_slist_append(list, (name + ": " + value).c_str());
  list = curl_slist_append(list, "Expect:");
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, s.bareURL.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s.bareBody.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.bareBody.size()));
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
  state.counters["body_bytes"] = static_cast<double>(s.bareBody.size());
}
BENCHMARK(BM_BareCurlSameSize)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
