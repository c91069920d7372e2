// pblite Marshal/Unmarshal against protobuf's own JSON codec and binary encoding, on a long-poll frame
// carrying a few KiB of encrypted payload and on a 60-conversation listing.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"

namespace {

// Builds two fixed sample messages and times writing and reading each of them as pblite, protobuf
// JSON and protobuf binary, plus a bare JSON parse of the pblite text. Sample picks the message
// from the template argument, so one benchmark template serves both messages and the registrations
// at the end pair them up. The samples are built once and shared by const reference, so every
// codec works on the same content. The reading benchmarks encode their input before the timed
// loop, which keeps the cost of writing out of their figures.
std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// A data event as the receive stream delivers it: 4 KiB of sealed response inside RPCMessageData.
rpc::LongPollingPayload LongPollFrame() {
  // The seed is constant and the generator's sequence is fixed by the C++ standard, so the payload
  // bytes are the same on every run and results can be compared between builds.
  std::mt19937 rng(1);
  rpc::RPCMessageData payload;
  payload.set_sessionid("6f1d8a52-3b7e-4c9a-8e21-5d0c7b9a1f34");
  payload.set_timestamp(1760000000123456);
  payload.set_action(rpc::LIST_MESSAGES);
  payload.set_encrypteddata(RandomBytes(rng, 4096));

  rpc::LongPollingPayload frame;
  auto* data = frame.mutable_data();
  data->set_responseid("0b7c6a1e-2f4d-4e8a-9c3b-7a1d5e9f2c60");
  data->set_bugleroute(rpc::DataEvent);
  data->set_startexecute(1760000000100000);
  data->set_messagetype(rpc::BUGLE_MESSAGE);
  data->set_finishexecute(1760000000200000);
  data->set_microsecondstaken(1234);
  data->mutable_mobile()->set_userid(1);
  data->mutable_mobile()->set_sourceid("a1b2c3d4e5f60718");
  data->mutable_mobile()->set_network("Bugle");
  data->mutable_browser()->set_userid(1);
  data->mutable_browser()->set_sourceid("f0e1d2c3b4a59687");
  data->mutable_browser()->set_network("Bugle");
  // The inner message is serialized to binary first, so the frame carries it as one opaque run of
  // bytes, a little over 4096 long, and not as a nested message.
  data->set_messagedata(payload.SerializeAsString());
  data->set_signatureid("sig-42");
  data->set_timestamp("1760000000300000");
  data->mutable_gdittosource()->set_deviceid(3);
  return frame;
}

client::ListConversationsResponse Listing() {
  client::ListConversationsResponse response;
  // Ids run from 1000 to 1059. The cursor set after the loop repeats the last id and its
  // timestamp, and the registered names contain the count, so a new loop bound means changing
  // those too.
  for (int i = 0; i < 60; ++i) {
    auto* c = response.add_conversations();
    const std::string id = std::to_string(1000 + i);
    c->set_conversationid(id);
    c->set_name("Contact " + id);
    c->mutable_latestmessage()->set_displaycontent("See you at the station at half past six, bring the tickets");
    c->mutable_latestmessage()->set_fromme(i % 2);
    c->mutable_latestmessage()->set_displayname("Contact " + id);
    c->mutable_latestmessage()->mutable_latestmessagestatus()->set_status(conversations::INCOMING_COMPLETE);
    // Timestamps step by 1000 per conversation, so the last one, i = 59, gets 1760000000059000,
    // the value the cursor also carries.
    c->set_lastmessagetimestamp(1760000000000000 + i * 1000);
    c->set_unread(i % 3 == 0);
    c->set_defaultoutgoingid("1");
    c->set_status(conversations::ACTIVE);
    c->set_avatarhexcolor("#ff8a65");
    c->set_latestmessageid("m" + id);
    c->set_type(i % 2 ? conversations::RCS : conversations::SMS);
    // The first participant is the user, with id "1" as in the default outgoing id; the second
    // takes the conversation's id. Only the first gets a SIM payload, so the two entries differ in
    // shape.
    for (int p = 0; p < 2; ++p) {
      auto* participant = c->add_participants();
      participant->mutable_id()->set_type(conversations::PHONE);
      participant->mutable_id()->set_number("+1555000" + id);
      participant->mutable_id()->set_participantid(p == 0 ? "1" : id);
      participant->set_fullname(p == 0 ? "Me" : "Contact " + id);
      participant->set_isme(p == 0);
      participant->set_formattednumber("(555) 000-" + id);
      if (p == 0) {
        participant->mutable_simpayload()->set_two(2);
        participant->mutable_simpayload()->set_simnumber(1);
      }
    }
    c->add_otherparticipants(id);
    c->mutable_simparticipantmaybe()->set_id("1");
    c->mutable_somekindofgroupid()->set_conversationid(id);
  }
  response.mutable_cursor()->set_lastitemid("1059");
  response.mutable_cursor()->set_lastitemtimestamp(1760000000059000);
  return response;
}

// Declared without a body on purpose of use: a message type with no specialization below does not
// link, so a new sample needs its own.
template <class M>
const M& Sample();
// The compiler deduces M from the return type. The static local is built on the first call and
// reused afterwards, and since the benchmarks call this before their loops, building it is not
// timed.
template <>
const rpc::LongPollingPayload& Sample() {
  static const auto frame = LongPollFrame();
  return frame;
}
template <>
const client::ListConversationsResponse& Sample() {
  static const auto listing = Listing();
  return listing;
}

// The result is created and destroyed inside the loop, so allocating and freeing the output counts
// towards the figure, as it does in the other two writers.
template <class M>
void BM_PbliteMarshal(benchmark::State& state) {
  const M& message = Sample<M>();
  for (auto _ : state) {
    auto out = pblite::Marshal(message);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}

template <class M>
void BM_JsonMarshal(benchmark::State& state) {
  const M& message = Sample<M>();
  for (auto _ : state) {
    // A new string each pass starts without capacity left from the previous one, so the buffer's
    // growth is measured every time.
    std::string out;
    if (!google::protobuf::util::MessageToJsonString(message, &out).ok()) state.SkipWithError("json");
    benchmark::DoNotOptimize(out);
  }
}

template <class M>
void BM_BinaryMarshal(benchmark::State& state) {
  const M& message = Sample<M>();
  for (auto _ : state) {
    std::string out;
    if (!message.SerializeToString(&out)) state.SkipWithError("binary");
    benchmark::DoNotOptimize(out);
  }
}

template <class M>
void BM_PbliteUnmarshal(benchmark::State& state) {
  // Encoded once, ahead of the timed loop. The result is dereferenced unchecked, so this relies on
  // the sample being encodable.
  const std::string text = *pblite::Marshal(Sample<M>());
  for (auto _ : state) {
    // A new message each pass makes the reader allocate all submessages and repeated entries
    // again; a reused one could keep its memory and look cheaper.
    M message;
    auto status = pblite::Unmarshal(text, message);
    if (!status) state.SkipWithError(status.error().message().c_str());
    benchmark::DoNotOptimize(message);
  }
}

template <class M>
void BM_JsonUnmarshal(benchmark::State& state) {
  std::string text;
  // Without this text there is nothing to read, so a failure here ends the whole process and not
  // just this benchmark.
  if (!google::protobuf::util::MessageToJsonString(Sample<M>(), &text).ok()) std::abort();
  for (auto _ : state) {
    M message;
    if (!google::protobuf::util::JsonStringToMessage(text, &message).ok()) state.SkipWithError("json");
    benchmark::DoNotOptimize(message);
  }
}

// Only the JSON library building its document from the same pblite text, without touching a message:
// the floor of the former reader, which built that document and then walked it.
template <class M>
void BM_DomParse(benchmark::State& state) {
  const std::string text = *pblite::Marshal(Sample<M>());
  for (auto _ : state) {
    // With default arguments, parse throws on malformed text instead of returning an error. The
    // document is destroyed at the end of each pass, so its teardown is counted too.
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
}

template <class M>
void BM_BinaryUnmarshal(benchmark::State& state) {
  // The binary form of the same sample, so its length differs from the pblite and JSON texts;
  // compare time per message, not per byte.
  const std::string bytes = Sample<M>().SerializeAsString();
  for (auto _ : state) {
    M message;
    if (!message.ParseFromString(bytes)) state.SkipWithError("binary");
    benchmark::DoNotOptimize(message);
  }
}

}  // namespace

// Names read message, direction, codec, so a --benchmark_filter such as LongPollFrame/Unmarshal
// selects one comparable group. The dom entry sits under Unmarshal because it reads the same text
// as the pblite entry.
BENCHMARK(BM_PbliteMarshal<rpc::LongPollingPayload>)->Name("LongPollFrame/Marshal/pblite");
BENCHMARK(BM_JsonMarshal<rpc::LongPollingPayload>)->Name("LongPollFrame/Marshal/json");
BENCHMARK(BM_BinaryMarshal<rpc::LongPollingPayload>)->Name("LongPollFrame/Marshal/binary");
BENCHMARK(BM_PbliteUnmarshal<rpc::LongPollingPayload>)->Name("LongPollFrame/Unmarshal/pblite");
BENCHMARK(BM_JsonUnmarshal<rpc::LongPollingPayload>)->Name("LongPollFrame/Unmarshal/json");
BENCHMARK(BM_BinaryUnmarshal<rpc::LongPollingPayload>)->Name("LongPollFrame/Unmarshal/binary");
BENCHMARK(BM_DomParse<rpc::LongPollingPayload>)->Name("LongPollFrame/Unmarshal/dom");
BENCHMARK(BM_PbliteMarshal<client::ListConversationsResponse>)->Name("Conversations60/Marshal/pblite");
BENCHMARK(BM_JsonMarshal<client::ListConversationsResponse>)->Name("Conversations60/Marshal/json");
BENCHMARK(BM_BinaryMarshal<client::ListConversationsResponse>)->Name("Conversations60/Marshal/binary");
BENCHMARK(BM_PbliteUnmarshal<client::ListConversationsResponse>)->Name("Conversations60/Unmarshal/pblite");
BENCHMARK(BM_JsonUnmarshal<client::ListConversationsResponse>)->Name("Conversations60/Unmarshal/json");
BENCHMARK(BM_BinaryUnmarshal<client::ListConversationsResponse>)->Name("Conversations60/Unmarshal/binary");
BENCHMARK(BM_DomParse<client::ListConversationsResponse>)->Name("Conversations60/Unmarshal/dom");

BENCHMARK_MAIN();
