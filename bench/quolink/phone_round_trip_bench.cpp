// Client-side CPU time of one SendMessage answered by the simulated phone, against two floors in the
// same run: one bare libcurl POST of the same bytes, and the same POST plus the two frames the phone
// answers with (the answer and its follow-up message update) read by bare libcurl from a receive
// stream that is already open. The second floor is what the protocol cannot avoid; the difference
// is what the whole request road (envelope, sealing, pblite, HTTP, waiter, receive stream,
// decryption, typed answer, acknowledgement) adds.
//
// A third figure, `BM_ProtocolWork`, is the part of that road that needs no network, measured in a
// loop on one thread on the bytes of a real call: building and sealing the envelope, writing it as
// pblite, reading the POST's answer, and the two frames through incoming handling (cutting, pblite,
// opening, parsing, the duplicate check, the answer handed to a waiting request, the event).
// `BM_ProtocolWorkCold` is the same with the caches filled with other data before each call.
//
// `BM_LeanClient` puts the two together: bare libcurl on the two tasks, doing that same work live on
// every call, with the acknowledgements posted every 5 s, and nothing else (no HTTP engine of ours, no
// time-outs, no cancellation, no reader loop). It is the least a client of this protocol can spend,
// and what the round trip's own road is measured against.
//
// The figure is the bench process's CPU time (all of its threads: caller, stream reader, ack
// interval), never the simulator's, which runs in its own process. The round trip also carries the
// phone's follow-up message update, which the client reads and acknowledges like any other event.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bare_curl_headers.h"
#include "base/logger.h"
#include "base/uuid.h"
#include "client_test_peer.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quiet_client_parts.h"
#include "quolink/client/client.h"
#include "quolink/incoming/incoming_handler.h"
#include "quolink/longpoll/longpoll_framing.h"
#include "quolink/phone/envelope.h"
#include "quolink/phone/session_handler.h"
#include "quolink/phone/session_handler_typed.h"
#include "quolink/session/settings.h"
#include "quolink/web/relay_headers.h"
#include "quoproto/client.pb.h"
#include "quoproto/fixed_records.h"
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

// Where the receive stream's top-level frames end: bracket depth outside JSON strings, after the
// body's opening "[[". The least any reader of the stream must do to know that a frame is complete.
class FrameCounter {
 public:
  void Feed(std::string_view bytes) {
    bytes_ += bytes.size();
    for (char c : bytes) {
      if (skip_ > 0) {
        --skip_;
      } else if (escape_) {
        escape_ = false;
      } else if (inString_) {
        if (c == '\\') escape_ = true;
        if (c == '"') inString_ = false;
      } else if (c == '"') {
        inString_ = true;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && depth_ > 0 && --depth_ == 0) {
        ++frames_;
      }
    }
  }
  std::size_t Frames() const { return frames_; }
  std::size_t Bytes() const { return bytes_; }

 private:
  int skip_ = 2;  // the opening "[["
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
};

std::size_t CountFrames(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<FrameCounter*>(user)->Feed(std::string_view(data, size * n));
  return size * n;
}

std::size_t Keep(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The bytes of one floor call: the POST's answer body and what the stream carried meanwhile.
struct CallBytes {
  std::string answer;
  std::string stream;
};

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

curl_slist* RelayHeaderList() {
  quolink::HTTPHeaders headers;
  quolink::util::BuildRelayHeaders(headers, quolink::ResolveWebClientAPIKey().Value, quolink::kContentTypePBLite,
                                   "*/*");
  return bench::BareCurlHeaders(headers);
}

// The lean client's phone link: acknowledgements posted with bare libcurl, as the protocol requires
// them (every data frame of the stream is acknowledged), to the phone's real endpoint; nothing else
// goes through it. Used from the acknowledgement task only.
class BareAckLink final : public bench::NullLink {
 public:
  BareAckLink(const quolink::AuthData& auth, curl_slist* headers) : auth_(auth) {
    url_ = quolink::RelayAPIBase() + std::string(quolink::kAckMessagesPath);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Discard);
  }
  ~BareAckLink() override { curl_easy_cleanup(easy_); }
  BareAckLink(const BareAckLink&) = delete;
  BareAckLink& operator=(const BareAckLink&) = delete;

  base::Status postAcks(const std::vector<std::string>& ids) override {
    auto body = pblite::Marshal(quolink::buildAckRequest(auth_, ids));
    if (!body) return base::Fail(body.error());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    long code = 0;
    if (curl_easy_perform(easy_) != CURLE_OK || curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      return base::Fail(base::Error::New("ack post failed"));
    }
    ++posted;
    return base::Ok();
  }

  std::atomic<int> posted{0};

 private:
  const quolink::AuthData& auth_;
  std::string url_;
  CURL* easy_ = curl_easy_init();
};

// A session of its own for the protocol floor, driven by bare libcurl on one thread: a receive stream
// held open in a multi handle, and POSTs of a sealed SendMessage envelope added to the same multi
// handle, whose connection cache keeps the POST's keep-alive connection between calls. The phone
// answers these POSTs for real, on this session's stream only, so the client's session sees none of
// it.
//
// With `twoTasks`, the same bare libcurl work split the way the client must split it: the stream read
// by a task of its own (its own multi handle, woken by data), the POST driven by the calling task,
// which then waits on a condition variable until the reader has seen the two frames.
//
// With `withWork` (the lean client), the two tasks also do the protocol's work on every call: see
// CallWithWork and HandleStream.
struct ProtocolFloor {
  enum class Mode { kOneTask, kTwoTasks, kTwoTasksWithWork };
  std::shared_ptr<quolink::AuthData> auth;
  const bool twoTasks;
  const bool withWork;
  curl_slist* headers = RelayHeaderList();
  CURLM* multi = curl_multi_init();
  CURLM* streamMulti = twoTasks ? curl_multi_init() : multi;
  CURL* stream = curl_easy_init();
  CURL* post = curl_easy_init();
  std::string streamBody;
  std::string activateBody;  // GET_UPDATES: makes the session's id the active one
  std::string sendBody;      // SendMessage of the same request as the client's
  FrameCounter counter;
  std::string* keepStream = nullptr;  // while set, the stream's bytes are also appended here
  std::mutex counterMu;               // with two tasks: guards `counter`, signalled through `framesSeen`
  std::condition_variable framesSeen;
  std::atomic<bool> stopping{false};
  std::thread reader;

  // With the work: the request's own parts, and the reader's incoming handling as the client has it.
  const client::SendMessageRequest& request;
  const std::string sessionID = "00000000-0000-4000-8000-000000000001";
  bench::NoNudge nudge;
  bench::CountingHost host;
  std::atomic<std::int32_t> skip{0};
  std::unique_ptr<BareAckLink> link;
  std::unique_ptr<quolink::SessionHandler> session;
  std::unique_ptr<quolink::IncomingHandler> handler;
  quolink::LongPollFraming framing;
  int openingLeft = 2;  // the body's opening "[[", which the framing expects its caller to have read
  std::string answerBody;
  const base::Context ctx = base::Context::Background();

  ProtocolFloor(quolink::testing::SimProcess& sim, const client::SendMessageRequest& sent, Mode mode = Mode::kOneTask)
      : twoTasks(mode != Mode::kOneTask), withWork(mode == Mode::kTwoTasksWithWork), request(sent) {
    std::string doc = sim.Post("/sessions", {{"kind", "qr"}})["document"];
    auth = *quolink::AuthData::UnmarshalJSON(doc);
    if (withWork) {
      link = std::make_unique<BareAckLink>(*auth, headers);
      session = std::make_unique<quolink::SessionHandler>(*link, auth, nudge, base::SystemClock(), base::Logger::Nop());
      handler = std::make_unique<quolink::IncomingHandler>(*session, *auth, host, host, host, host, host,
                                                           base::Logger::Nop(), skip);
      // The acknowledgements go out every 5 s, as the client's do.
      session->startAckInterval();
    }

    client::ReceiveMessagesRequest receive;
    receive.mutable_auth()->set_requestid("00000000-0000-4000-8000-000000000002");
    receive.mutable_auth()->set_network(auth->AuthNetwork());
    receive.mutable_auth()->set_tachyonauthtoken(std::string(auth->Token().TachyonAuthToken.View()));
    *receive.mutable_auth()->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
    receive.mutable_unknown()->mutable_unknown();
    streamBody = *pblite::Marshal(receive);

    quolink::PhoneRequestParams activate;
    activate.Action = rpc::GET_UPDATES;
    activate.NoDefaultTTL = true;
    activateBody = *pblite::Marshal(*quolink::buildOutgoingEnvelope(*auth, activate, sessionID, sessionID));
    quolink::PhoneRequestParams send;
    send.Action = rpc::SEND_MESSAGE;
    send.Payload = &request;
    sendBody = *pblite::Marshal(
        *quolink::buildOutgoingEnvelope(*auth, send, "00000000-0000-4000-8000-000000000003", sessionID));

    const std::string receiveURL = quolink::RelayAPIBase() + std::string(quolink::kReceiveMessagesPath);
    curl_easy_setopt(stream, CURLOPT_URL, receiveURL.c_str());
    curl_easy_setopt(stream, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(stream, CURLOPT_POSTFIELDS, streamBody.data());
    curl_easy_setopt(stream, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamBody.size()));
    curl_easy_setopt(stream, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(stream, CURLOPT_WRITEFUNCTION, &ProtocolFloor::OnStream);
    curl_easy_setopt(stream, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(streamMulti, stream);
    if (twoTasks) {
      reader = std::thread([this] {
        while (!stopping.load()) {
          int running = 0;
          curl_multi_perform(streamMulti, &running);
          curl_multi_poll(streamMulti, nullptr, 0, 1000, nullptr);
        }
      });
    }

    const std::string sendURL = quolink::RelayAPIBase() + std::string(quolink::kSendMessagePath);
    curl_easy_setopt(post, CURLOPT_URL, sendURL.c_str());
    curl_easy_setopt(post, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(post, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, withWork ? &Keep : &Discard);
    curl_easy_setopt(post, CURLOPT_WRITEDATA, withWork ? &answerBody : nullptr);

    // The phone answers the activation with two updates (settings, then a "browser active" alert).
    if (!Call(activateBody)) std::abort();
  }
  ~ProtocolFloor() {
    if (session) session->stopAckInterval();  // its link posts with `headers`
    if (twoTasks) {
      stopping.store(true);
      curl_multi_wakeup(streamMulti);
      reader.join();
    }
    curl_multi_remove_handle(streamMulti, stream);
    curl_easy_cleanup(stream);
    curl_easy_cleanup(post);
    if (twoTasks) curl_multi_cleanup(streamMulti);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  ProtocolFloor(const ProtocolFloor&) = delete;
  ProtocolFloor& operator=(const ProtocolFloor&) = delete;

  static std::size_t OnStream(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<ProtocolFloor*>(user);
    if (self->keepStream != nullptr) Keep(data, size, n, self->keepStream);
    if (self->withWork) {
      self->HandleStream(std::string_view(data, size * n));
      return size * n;
    }
    if (!self->twoTasks) return CountFrames(data, size, n, &self->counter);
    std::lock_guard lock(self->counterMu);
    const std::size_t before = self->counter.Frames();
    CountFrames(data, size, n, &self->counter);
    if (self->counter.Frames() != before) self->framesSeen.notify_all();
    return size * n;
  }

  // The reader's work on the stream's bytes: frames cut, read as pblite, and handled as the client
  // handles them (acknowledged, checked for duplicates, opened, parsed, answers to their waiters,
  // events out). Frames are counted for the activation's wait.
  void HandleStream(std::string_view bytes) {
    while (openingLeft > 0 && !bytes.empty()) {
      bytes.remove_prefix(1);
      --openingLeft;
    }
    const std::size_t fed = bytes.size();
    framing.Feed(bytes);
    std::size_t frames = 0;
    while (auto piece = framing.Next()) {
      if (piece->kind != quolink::LongPollFraming::Piece::Kind::kFrame) continue;
      ++frames;
      rpc::LongPollingPayload payload;
      if (!pblite::Unmarshal(piece->bytes, payload) || !payload.has_data()) continue;
      handler->HandleRPCMsg(std::move(*payload.mutable_data()));
    }
    std::lock_guard lock(counterMu);
    bytesTotal += fed;
    if (frames == 0) return;
    frameTotal += frames;
    framesSeen.notify_all();
  }
  // With the work: the frames and bytes handled, under `counterMu`.
  std::size_t frameTotal = 0;
  std::size_t bytesTotal = 0;

  // The frames seen so far; the caller holds `counterMu` when there are two tasks.
  std::size_t FramesHeld() const { return withWork ? frameTotal : counter.Frames(); }
  std::size_t Frames() {
    std::unique_lock lock(counterMu, std::defer_lock);
    if (twoTasks) lock.lock();
    return FramesHeld();
  }
  std::size_t Bytes() {
    std::unique_lock lock(counterMu, std::defer_lock);
    if (twoTasks) lock.lock();
    return withWork ? bytesTotal : counter.Bytes();
  }

  // One call of the send body with its bytes kept, for the protocol work figure.
  CallBytes Record() {
    CallBytes bytes;
    keepStream = &bytes.stream;
    curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(post, CURLOPT_WRITEDATA, &bytes.answer);
    const bool ok = Call(sendBody);
    curl_easy_setopt(post, CURLOPT_WRITEFUNCTION, &Discard);
    keepStream = nullptr;
    if (!ok) std::abort();
    return bytes;
  }

  // One POST of `body`, then until two more frames have arrived on the stream; false on any failure.
  bool Call(const std::string& body) {
    const std::size_t want = Frames() + 2;
    if (!Post(body)) return false;
    if (twoTasks) {
      std::unique_lock lock(counterMu);
      return framesSeen.wait_for(lock, 5s, [&] { return FramesHeld() >= want; });
    }
    return true;
  }

  // With the work, one SendMessage as a client must make it: the envelope built and sealed under a new
  // request id and written as pblite, a waiter registered under that id, the POST, its answer read,
  // then the phone's answer from the stream, opened and parsed by the reader, taken from the waiter
  // and checked for its type. The follow-up update is the reader's, as in the client.
  bool CallWithWork() {
    quolink::PhoneRequestParams send;
    send.Action = rpc::SEND_MESSAGE;
    send.Payload = &request;
    const std::string id = base::UUID::NewRandom().String();
    auto envelope = quolink::buildOutgoingEnvelope(*auth, send, id, sessionID);
    if (!envelope) return false;
    auto body = pblite::Marshal(*envelope);
    if (!body) return false;
    auto waiting = session->waitResponse(id);
    answerBody.clear();
    if (!Post(*body)) return false;
    rpc::OutgoingRPCResponse posted;
    if (!pblite::Unmarshal(answerBody, posted)) return false;
    auto answer = quolink::typedResponse<client::SendMessageResponse>(waiting->wait(ctx));
    return answer && answer->status() == client::SendMessageResponse::SUCCESS;
  }

  // The POST of `body`, driven on the calling task (with one task, until two more frames have also
  // arrived on the stream); false on any failure.
  bool Post(const std::string& body) {
    curl_easy_setopt(post, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(post, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const std::size_t want = twoTasks ? 0 : counter.Frames() + 2;  // with two tasks, the frames are the caller's wait
    if (curl_multi_add_handle(multi, post) != CURLM_OK) return false;
    bool posted = false, ok = true;
    // With two tasks this loop drives the POST alone; the frames are the reader's.
    auto more = [&] { return !posted || (!twoTasks && counter.Frames() < want); };
    while (ok && more()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) ok = false;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        long code = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        // The stream must stay open; the POST must succeed.
        if (msg->easy_handle == stream || msg->data.result != CURLE_OK || code != 200) ok = false;
        posted = true;
      }
      if (ok && more()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, post);
    return ok;
  }
};

// The process's user and system CPU time over a benchmark's loop, as counters per call: how much of
// the process CPU figure is the kernel's (sockets, polls, wake-ups) and how much is our own code.
class CPUSplit {
 public:
  CPUSplit() {
    getrusage(RUSAGE_SELF, &start_);
    getrusage(RUSAGE_THREAD, &startCaller_);
  }
  void Report(benchmark::State& state) const {
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    rusage endCaller{};
    getrusage(RUSAGE_THREAD, &endCaller);
    auto us = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 + static_cast<double>(b.tv_usec - a.tv_usec);
    };
    state.counters["user_us"] =
        benchmark::Counter(us(start_.ru_utime, end.ru_utime), benchmark::Counter::kAvgIterations);
    state.counters["sys_us"] =
        benchmark::Counter(us(start_.ru_stime, end.ru_stime), benchmark::Counter::kAvgIterations);
    // The calling thread's share (user and system); the rest is the client's own threads.
    state.counters["caller_us"] = benchmark::Counter(
        us(startCaller_.ru_utime, endCaller.ru_utime) + us(startCaller_.ru_stime, endCaller.ru_stime),
        benchmark::Counter::kAvgIterations);
  }

 private:
  rusage start_{};
  rusage startCaller_{};
};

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
    for (int i = 0; i < 200 && quolink::ClientTestPeer::sessionHandler(*client).sessionID().empty(); ++i)
      std::this_thread::sleep_for(50ms);
    if (quolink::ClientTestPeer::sessionHandler(*client).sessionID().empty()) std::abort();
    std::this_thread::sleep_for(500ms);  // let the default-app check finish too

    quolink::PhoneRequestParams params;
    params.Action = rpc::SEND_MESSAGE;
    params.Payload = &request;
    auto envelope = quolink::buildOutgoingEnvelope(*auth, params, "00000000-0000-4000-8000-000000000000",
                                                   quolink::ClientTestPeer::sessionHandler(*client).sessionID());
    bareBody = *pblite::Marshal(*envelope);
    // The floor goes to a path the phone does not handle, answered with a canned 200.
    bareURL = quolink::RelayAPIBase() + std::string(quolink::kRevokeRelayPairingPath);
    sim.Fault({{"path", std::string(quolink::kRevokeRelayPairingPath)},
               {"count", -1},
               {"status", 200},
               {"body_b64", ""},
               {"content_type", std::string(quolink::kContentTypePBLite)}});
  }
  ~Setup() { client->Disconnect(); }

  ProtocolFloor& Floor() {
    if (!floor) floor = std::make_unique<ProtocolFloor>(sim, request);
    return *floor;
  }
  ProtocolFloor& TwoTaskFloor() {
    if (!twoTaskFloor) twoTaskFloor = std::make_unique<ProtocolFloor>(sim, request, ProtocolFloor::Mode::kTwoTasks);
    return *twoTaskFloor;
  }
  ProtocolFloor& LeanClient() {
    if (!lean) lean = std::make_unique<ProtocolFloor>(sim, request, ProtocolFloor::Mode::kTwoTasksWithWork);
    return *lean;
  }
  std::unique_ptr<ProtocolFloor> floor;
  std::unique_ptr<ProtocolFloor> twoTaskFloor;
  std::unique_ptr<ProtocolFloor> lean;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_PhoneRoundTrip(benchmark::State& state) {
  Setup& s = Shared();
  CPUSplit split;
  for (auto _ : state) {
    auto answer = s.client->SendMessage(s.ctx, s.request);
    if (!answer || answer->status() != client::SendMessageResponse::SUCCESS) {
      state.SkipWithError(answer ? "phone refused the message" : answer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  split.Report(state);
  state.counters["body_bytes"] = static_cast<double>(s.bareBody.size());
}
BENCHMARK(BM_PhoneRoundTrip)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

void BM_BareCurlSameSize(benchmark::State& state) {
  Setup& s = Shared();
  curl_slist* list = RelayHeaderList();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, s.bareURL.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, s.bareBody.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.bareBody.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  CPUSplit split;
  for (auto _ : state) {
    CURLcode rc = curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) {
      state.SkipWithError("bare request failed");
      break;
    }
  }
  split.Report(state);
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  state.counters["body_bytes"] = static_cast<double>(s.bareBody.size());
}
BENCHMARK(BM_BareCurlSameSize)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

void FloorCalls(benchmark::State& state, ProtocolFloor& floor) {
  const std::size_t bytesBefore = floor.Bytes();
  CPUSplit split;
  for (auto _ : state) {
    if (!floor.Call(floor.sendBody)) {
      state.SkipWithError("floor round trip failed");
      break;
    }
  }
  split.Report(state);
  state.counters["body_bytes"] = static_cast<double>(floor.sendBody.size());
  state.counters["stream_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(floor.Bytes() - bytesBefore), benchmark::Counter::kAvgIterations);
}
void BM_ProtocolFloor(benchmark::State& state) { FloorCalls(state, Shared().Floor()); }
BENCHMARK(BM_ProtocolFloor)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

// The same bare work on two tasks, as the client must do it: what that split costs by itself.
void BM_ProtocolFloorTwoTasks(benchmark::State& state) { FloorCalls(state, Shared().TwoTaskFloor()); }
BENCHMARK(BM_ProtocolFloorTwoTasks)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

// The two-task floor doing the protocol's work on each call and nothing else.
void BM_LeanClient(benchmark::State& state) {
  ProtocolFloor& lean = Shared().LeanClient();
  const std::size_t bytesBefore = lean.Bytes();
  const int eventsBefore = lean.host.delivered.load();
  CPUSplit split;
  for (auto _ : state) {
    if (!lean.CallWithWork()) {
      state.SkipWithError("lean client round trip failed");
      break;
    }
  }
  split.Report(state);
  state.counters["stream_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(lean.Bytes() - bytesBefore), benchmark::Counter::kAvgIterations);
  state.counters["events"] =
      benchmark::Counter(lean.host.delivered.load() - eventsBefore, benchmark::Counter::kAvgIterations);
  state.counters["ack_posts"] = lean.link->posted.load();
}
BENCHMARK(BM_LeanClient)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

// Walks a buffer twice the size of this machine's per-core cache, outside the timed part: what the
// protocol's work costs when it starts with caches holding other work, as each call inside a round
// trip does (the kernel's network path, the other task and the simulator run between its pieces).
void Evict(benchmark::State& state) {
  static std::vector<std::uint8_t> junk(std::size_t{2} << 20);
  state.PauseTiming();
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < junk.size(); i += 64) sum = static_cast<std::uint8_t>(sum + ++junk[i]);
  benchmark::DoNotOptimize(sum);
  state.ResumeTiming();
}

void ProtocolWork(benchmark::State& state, bool cold) {
  ProtocolFloor& floor = Shared().Floor();
  static const CallBytes bytes = floor.Record();
  const quolink::AuthData& auth = *floor.auth;
  const std::string sessionID = "00000000-0000-4000-8000-000000000001";
  const std::string answeredID = "00000000-0000-4000-8000-000000000003";  // the request of the recorded call
  quolink::PhoneRequestParams send;
  send.Action = rpc::SEND_MESSAGE;
  send.Payload = &Shared().request;
  bench::NullLink link;
  bench::NoNudge nudge;
  bench::CountingHost host;
  quolink::SessionHandler session(link, floor.auth, nudge, base::SystemClock(), base::Logger::Nop());
  std::atomic<std::int32_t> skip{0};
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (cold) Evict(state);
    auto envelope = quolink::buildOutgoingEnvelope(auth, send, base::UUID::NewRandom().String(), sessionID);
    auto body = envelope ? pblite::Marshal(*envelope) : base::Result<std::string>(base::Fail(envelope.error()));
    rpc::OutgoingRPCResponse answer;
    if (!body || !pblite::Unmarshal(bytes.answer, answer)) {
      state.SkipWithError("request side failed");
      break;
    }
    benchmark::DoNotOptimize(body);
    // A handler per call, so that its duplicate check sees the recorded update as new each time.
    quolink::IncomingHandler handler(session, auth, host, host, host, host, host, base::Logger::Nop(), skip);
    auto waiting = session.waitResponse(answeredID);
    quolink::LongPollFraming framing;
    framing.Feed(bytes.stream);
    while (auto piece = framing.Next()) {
      if (piece->kind != quolink::LongPollFraming::Piece::Kind::kFrame) continue;
      rpc::LongPollingPayload payload;
      if (!pblite::Unmarshal(piece->bytes, payload)) break;
      handler.HandleRPCMsg(std::move(*payload.mutable_data()));
    }
    if (!waiting->wait(ctx)) {
      state.SkipWithError("the recorded answer did not reach its request");
      break;
    }
    session.sendAckRequest();
  }
  state.counters["events"] = benchmark::Counter(host.delivered.load(), benchmark::Counter::kAvgIterations);
}
void BM_ProtocolWork(benchmark::State& state) { ProtocolWork(state, false); }
BENCHMARK(BM_ProtocolWork)->MinTime(3.0);
void BM_ProtocolWorkCold(benchmark::State& state) { ProtocolWork(state, true); }
BENCHMARK(BM_ProtocolWorkCold)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
