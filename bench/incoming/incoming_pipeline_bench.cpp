// Data events per second through the receive side, stage by stage, from a stream held in memory.
//
//   raw_read      the memory body itself (the floor)
//   framing       + the frame scanner
//   unmarshal     + pblite decoding of each frame (no reader around it)
//   pblite        LongPollReader: framing, pblite decoding, the read watcher and dispatch
//   full          + decryption, parsing, id completion, dedup and an event handler that counts
// Each stage's share is the difference to the stage before.
//
//   floor         the least any reader of this stream must do, on the same bytes: the whole stream
//                 scanned once by our JSON scanner, each frame's payload base64-decoded by OpenSSL's
//                 block decoder, opened with one HMAC and one AES-CTR pass, and both layers parsed
//                 from binary protobuf; buffers reused, no events built. `full` is held against it.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "pblite/deserialize.h"
#include "pblite/json_tape.h"
#include "pblite/serialize.h"
#include "quiet_client_parts.h"
#include "quolink/incoming/incoming_handler.h"
#include "quolink/longpoll/longpoll_framing.h"
#include "quolink/longpoll/longpoll_reader.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/auth_data.h"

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

using bench::CountingHost;
using bench::NoNudge;
using bench::NullLink;

struct Fixture {
  std::shared_ptr<AuthData> auth = NewAuthData();
  crypto::AESCTRHelper keys = *auth->RequestCrypto();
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

// Hands each data frame to a function and the startup ack to a counter; no stream here is closed on purpose.
class FrameListener final : public StreamListener {
 public:
  FrameListener(std::function<void(rpc::IncomingRPCMessage&&)> onData, std::atomic<std::int32_t>& skip)
      : onData_(std::move(onData)), skip_(skip) {}
  void onData(rpc::IncomingRPCMessage&& msg) override { onData_(std::move(msg)); }
  void onStartupAck(std::int32_t count) override { skip_.store(count); }
  void onReadTimeout() override {}
  bool closingOnPurpose() const override { return false; }

 private:
  std::function<void(rpc::IncomingRPCMessage&&)> onData_;
  std::atomic<std::int32_t>& skip_;
};

void BM_pblite(benchmark::State& state) {
  for (auto _ : state) {
    MemoryBody body(Data().stream);
    int frames = 0;
    std::atomic<std::int32_t> skip{0};
    FrameListener listener([&](rpc::IncomingRPCMessage&&) { ++frames; }, skip);
    LongPollReader(base::Logger::Nop(), base::SystemClock(), listener).readLongPoll(body);
    if (frames != kEvents) state.SkipWithError("lost frames");
  }
  Finish(state);
}

void BM_full(benchmark::State& state) {
  NullLink link;
  NoNudge nudge;
  for (auto _ : state) {
    MemoryBody body(Data().stream);
    SessionHandler session(link, nudge, base::SystemClock(), base::Logger::Nop());
    std::atomic<std::int32_t> skip{0};
    CountingHost host;
    IncomingHandler handler(session, *Data().auth, host, host, host, host, host, base::Logger::Nop(), skip);
    FrameListener listener([&](rpc::IncomingRPCMessage&& m) { handler.HandleRPCMsg(std::move(m)); }, skip);
    LongPollReader(base::Logger::Nop(), base::SystemClock(), listener).readLongPoll(body);
    if (host.delivered.load() != kEvents) state.SkipWithError("lost events");
  }
  Finish(state);
}

// Element `k` of the array whose value sits at `array` on the tape, or 0 when it has fewer elements.
std::uint32_t Element(const pblite::JsonTape& tape, std::uint32_t array, int k) {
  const std::uint32_t end = tape.values[array].next;
  std::uint32_t at = array + 1;
  for (int i = 0; i < k && at < end; ++i) at = tape.values[at].next;
  return at < end ? at : 0;
}

void BM_floor(benchmark::State& state) {
  const int dataSlot = rpc::LongPollingPayload::kDataFieldNumber - 1;
  const int payloadSlot = rpc::IncomingRPCMessage::kMessageDataFieldNumber - 1;
  const auto aesKey = Data().keys.AESKey.Span();
  const auto hmacKey = Data().keys.HMACKey.Span();
  // Algorithms fetched and the AES key scheduled once; each frame only sets its IV and HMAC key.
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_CIPHER* ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  if (EVP_MAC_CTX_set_params(mac, params) != 1 ||
      EVP_EncryptInit_ex2(cipher, ctr, aesKey.data(), nullptr, nullptr) != 1) {
    state.SkipWithError("OpenSSL set-up");
  }
  pblite::JsonTape tape;
  std::vector<std::uint8_t> decoded;
  std::vector<std::uint8_t> plain;
  rpc::RPCMessageData data;
  ::events::UpdateEvents update;
  for (auto _ : state) {
    tape.clear();
    if (!pblite::scanFast(Data().stream, tape)) {
      state.SkipWithError("scanner declined the stream");
      break;
    }
    int events = 0;
    const std::uint32_t frames = 1;  // the stream is [[frame,frame,...]]
    for (std::uint32_t f = frames + 1; f < tape.values[frames].next; f = tape.values[f].next) {
      const std::uint32_t msg = Element(tape, f, dataSlot);
      const std::uint32_t text = msg == 0 ? 0 : Element(tape, msg, payloadSlot);
      if (text == 0) continue;
      const std::string_view b64 = tape.values[text].text;
      decoded.resize(b64.size() / 4 * 3);
      const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                    static_cast<int>(b64.size()));
      std::size_t pad = 0;
      for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
      if (n < 0 || !data.ParseFromArray(decoded.data(), n - static_cast<int>(pad))) continue;
      const std::string& sealed = data.encrypteddata();
      if (sealed.size() < 48) continue;
      const std::size_t body = sealed.size() - 48;
      const auto* in = reinterpret_cast<const std::uint8_t*>(sealed.data());
      std::uint8_t tag[32];
      std::size_t tagLen = 0;
      if (EVP_MAC_init(mac, hmacKey.data(), hmacKey.size(), nullptr) != 1 || EVP_MAC_update(mac, in, body + 16) != 1 ||
          EVP_MAC_final(mac, tag, &tagLen, sizeof tag) != 1 || CRYPTO_memcmp(tag, in + body + 16, 32) != 0) {
        continue;
      }
      plain.resize(body);
      int outl = 0;
      if (EVP_EncryptInit_ex2(cipher, nullptr, nullptr, in + body, nullptr) != 1 ||
          EVP_EncryptUpdate(cipher, plain.data(), &outl, in, static_cast<int>(body)) != 1) {
        continue;
      }
      if (!update.ParseFromArray(plain.data(), outl)) continue;
      events += update.messageevent().data_size();
    }
    if (events != kEvents) state.SkipWithError("lost events");
  }
  EVP_CIPHER_CTX_free(cipher);
  EVP_CIPHER_free(ctr);
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(hmac);
  Finish(state);
}

BENCHMARK(BM_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_framing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unmarshal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pblite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_full)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
