// Receive-stream frames the phone sends: sealed data events and the startup ack.
#include <chrono>

#include "base/base64.h"
#include "base/uuid.h"
#include "codec.h"
#include "own_crypto.h"
#include "phone.h"

namespace sim {
namespace {

// Builds the protobuf messages that go out on the receive stream and encodes each one as pblite.
// Data events and pair events share one shape: an inner message is serialized to bytes and placed
// in the messagedata of a LongPollingPayload that names both devices of the session. A data event
// may also carry a plaintext, which is sealed with the session's two keys before the envelope is
// built, so a sealing failure yields an error and no frame. The start ack holds just a count and
// needs no session.
std::uint64_t NowMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

base::Result<std::string> DataEventFrame(const Session& session, const DataEvent& event) {
  rpc::RPCMessageData data;
  data.set_sessionid(event.requestID);
  data.set_timestamp(static_cast<std::int64_t>(NowMicros()));
  data.set_action(event.action);
  if (!event.unencrypted.empty()) data.set_unencrypteddata(event.unencrypted);
  if (event.plaintext) {
    auto sealed = SealPayload(session.aesKey, session.hmacKey, *event.plaintext);
    if (!sealed) return base::Fail(base::Error::New("failed to seal phone answer: the session's keys are not 32 bytes"));
    data.set_encrypteddata(std::move(*sealed));
  }

  rpc::LongPollingPayload frame;
  auto* msg = frame.mutable_data();
  msg->set_responseid(event.responseID);
  msg->set_bugleroute(rpc::DataEvent);
  // One clock reading serves start, finish and envelope timestamp, so the three agree. The inner
  // timestamp was read earlier, before sealing, and can be slightly older.
  std::uint64_t now = NowMicros();
  msg->set_startexecute(now);
  msg->set_finishexecute(now);
  msg->set_messagetype(rpc::BUGLE_MESSAGE);
  msg->mutable_mobile()->set_userid(session.mobileUserID);
  msg->mutable_mobile()->set_sourceid(session.mobileSourceID);
  msg->mutable_mobile()->set_network(session.network);
  msg->mutable_browser()->set_userid(session.browserUserID);
  msg->mutable_browser()->set_sourceid(session.browserSourceID);
  msg->mutable_browser()->set_network(session.network);
  msg->set_messagedata(data.SerializeAsString());
  // The envelope timestamp is decimal text in milliseconds: 1700000000123456 microseconds becomes
  // "1700000000123".
  msg->set_timestamp(std::to_string(now / 1000));
  return Encode(BodyForm::Pblite, frame);
}

std::string PairEventFrame(const Session& session, const events::RPCPairData& event) {
  rpc::LongPollingPayload frame;
  auto* msg = frame.mutable_data();
  // The caller supplies no response id for a pair event, so framing the same event twice gives two
  // different ids.
  msg->set_responseid(base::UUID::NewRandom().String());
  msg->set_bugleroute(rpc::PairEvent);
  std::uint64_t now = NowMicros();
  msg->set_startexecute(now);
  msg->set_finishexecute(now);
  msg->set_messagetype(rpc::BUGLE_MESSAGE);
  msg->mutable_mobile()->set_userid(session.mobileUserID);
  msg->mutable_mobile()->set_sourceid(session.mobileSourceID);
  msg->mutable_mobile()->set_network(session.network);
  msg->mutable_browser()->set_userid(session.browserUserID);
  msg->mutable_browser()->set_sourceid(session.browserSourceID);
  msg->mutable_browser()->set_network(session.network);
  msg->set_messagedata(event.SerializeAsString());
  msg->set_timestamp(std::to_string(now / 1000));
  return Encode(BodyForm::Pblite, frame);
}

std::string StartAckFrame(std::int32_t count) {
  rpc::LongPollingPayload frame;
  frame.mutable_ack()->set_count(count);
  return Encode(BodyForm::Pblite, frame);
}

}  // namespace sim
