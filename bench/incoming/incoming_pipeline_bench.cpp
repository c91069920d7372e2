// Data events per second through the receive side, stage by stage, from a stream held in memory.
//
//   raw_read      the memory body itself (the floor)
//   framing       + the frame scanner
//   unmarshal     + pblite decoding of each frame (no reader around it)
//   pblite        readLongPoll: framing, pblite decoding, the read watcher and dispatch
//   full          + decryption, parsing, id completion, dedup and an event handler that counts
// Each stage's share is the difference to the stage before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quolink/auth_data.h"
#include "quolink/incoming/incoming_handler.h"
#include "quolink/longpoll/longpoll_framing.h"
#include "quolink/longpoll/longpoll_reader.h"
#include "quolink/phone/session_handler.h"

namespace {

using namespace quolink;

constexpr int kEvents = 2000;

class MemoryBody final : public BodyStream {
 public:
  explicit MemoryBody(const std::string& data) : data_(data) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    const std::size_t n = std::min(dst.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, dst.data());
    at_ += n;
    return n;
  }
  base::Result<std::string> ReadAll() override { return std::string(); }
  void Close() override {}

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

class NullLink final : public PhoneLink {
 public:
  base::Result<rpc::OutgoingRPCMessage> buildEnvelope(const PhoneRequestParams&, const std::string&,
                                                      const std::string&) override {
    return rpc::OutgoingRPCMessage();
  }
  base::Status postMessage(const base::Context&, const rpc::OutgoingRPCMessage&) override { return base::Ok(); }
  base::Status postAcks(const std::vector<std::string>&) override { return base::Ok(); }
  bool hasCookies() const override { return false; }
  void onPhoneActivity(std::string_view) override {}
  void pingShortCircuit() override {}
};

struct Fixture {
  crypto::AESCTRHelper keys = *NewAuthData()->RequestCrypto();
  std::string stream;

  Fixture() {
    stream = "[[";
    for (int i = 0; i < kEvents; ++i) {
      ::events::UpdateEvents ev;
      auto* m = ev.mutable_messageevent()->add_data();
      m->set_messageid("msg-" + std::to_string(i));
      m->set_conversationid("conv-1");
      m->set_tmpid(std::string(1000, 'a' + i % 26));  // about 1 KiB per message
      const std::string plain = ev.SerializeAsString();
      auto sealed = keys.Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
      rpc::RPCMessageData data;
      data.set_sessionid("pushed");
      data.set_action(rpc::GET_UPDATES);
      data.set_encrypteddata(std::string(sealed->begin(), sealed->end()));
      rpc::LongPollingPayload frame;
      frame.mutable_data()->set_responseid("resp-" + std::to_string(i));
      frame.mutable_data()->set_bugleroute(rpc::DataEvent);
      frame.mutable_data()->set_messagedata(data.SerializeAsString());
      if (i > 0) stream += ",";
      stream += *pblite::Marshal(frame);
    }
    stream += "]]";
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Data().stream.size()));
}

void BM_raw_read(benchmark::State& state) {
  std::vector<std::uint8_t> buf(kLongPollReadSize);
  for (auto _ : state) {
    MemoryBody body(Data().stream);
    while (*body.Read(buf) > 0) benchmark::DoNotOptimize(buf.data());
  }
  Finish(state);
}

// The frame scanner alone, optionally decoding each frame; the opening is skipped as the reader does.
void Scan(benchmark::State& state, bool decode) {
  std::vector<std::uint8_t> buf(kLongPollReadSize);
  for (auto _ : state) {
    MemoryBody body(Data().stream);
    LongPollFraming framing;
    int frames = 0;
    bool opening = true;
    for (std::size_t n; (n = *body.Read(buf)) > 0;) {
      std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
      if (opening) chunk.remove_prefix(2);
      opening = false;
      framing.Feed(chunk);
      while (auto p = framing.Next()) {
        if (p->kind != LongPollFraming::Piece::Kind::kFrame) continue;
        ++frames;
        if (decode) {
          rpc::LongPollingPayload payload;
          if (!pblite::Unmarshal(p->bytes, payload)) state.SkipWithError("bad frame");
          benchmark::DoNotOptimize(payload);
        }
      }
    }
    if (frames != kEvents) state.SkipWithError("lost frames");
  }
  Finish(state);
}

void BM_framing(benchmark::State& state) { Scan(state, false); }
void BM_unmarshal(benchmark::State& state) { Scan(state, true); }

void BM_pblite(benchmark::State& state) {
  for (auto _ : state) {
    MemoryBody body(Data().stream);
    int frames = 0;
    LongPollStreamHooks hooks;
    hooks.onData = [&](const rpc::IncomingRPCMessage&) { ++frames; };
    readLongPoll(base::Logger::Nop(), base::SystemClock(), body, hooks);
    if (frames != kEvents) state.SkipWithError("lost frames");
  }
  Finish(state);
}

void BM_full(benchmark::State& state) {
  NullLink link;
  for (auto _ : state) {
    MemoryBody body(Data().stream);
    SessionHandler session(link, base::SystemClock(), base::Logger::Nop());
    std::atomic<std::int32_t> skip{0};
    int delivered = 0;
    IncomingHooks ih;
    ih.keys = [] { return std::optional(Data().keys); };
    ih.emit = [&](const quolink::events::Event&) { ++delivered; };
    IncomingHandler handler(session, ih, base::Logger::Nop(), skip);
    LongPollStreamHooks hooks;
    hooks.onData = [&](const rpc::IncomingRPCMessage& m) { handler.HandleRPCMsg(m); };
    hooks.skipCount = &skip;
    readLongPoll(base::Logger::Nop(), base::SystemClock(), body, hooks);
    if (delivered != kEvents) state.SkipWithError("lost events");
  }
  Finish(state);
}

BENCHMARK(BM_raw_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_framing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unmarshal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pblite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_full)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
