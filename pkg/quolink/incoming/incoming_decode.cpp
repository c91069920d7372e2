// Route decoding, payload decryption and parsing of received messages.
#include "quolink/incoming/incoming_decode.h"

#include <string>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "quolink/incoming/response_records.h"

namespace quolink {

namespace {

base::Error ParseError(const google::protobuf::Message& record) {
  return base::Error::New(fmt::format("cannot parse {}", std::string(record.GetDescriptor()->full_name())));
}

// Parses binary `data` into `record`; on failure logs `what` at trace level with the length of the
// bytes (they may be a decrypted payload) and returns "<context>: cannot parse <type>".
template <class Record>
base::Status parseInto(std::string_view data, Record& record, const base::Logger& log, std::string_view what,
                       std::string_view context) {
  // Empty `data` is valid wire format for a record without required fields and leaves it at its
  // defaults, so absence has to be tested by the caller.
  if (record.ParseFromArray(data.data(), static_cast<int>(data.size()))) return base::Ok();
  log.Trace().Uint("data_len", data.size()).Msg(what);
  return base::Fail(base::Error::Wrap(context, ParseError(record)));
}

// Missing keys are reported as an error, so sealed bytes are not passed on as if they were plain
// text.
base::Result<std::string> decrypt(const std::optional<crypto::AESCTRHelper>& keys, const std::string& sealed) {
  if (!keys) return base::Fail(base::Error::New("no payload keys"));
  return keys->DecryptToString(crypto::AsBytes(sealed));
}

}  // namespace

// Reads `out.Wire` and fills the other members according to the route. `keys` matter just for data
// events with an encrypted payload, and `emit` may be empty. On an error `out` can be partly
// filled, as records are created before they are parsed.
base::Status decryptInternalMessage(IncomingRPCMessage& out, const std::optional<crypto::AESCTRHelper>& keys,
                                    const base::Logger& log, const std::function<void(const events::Event&)>& emit) {
  const rpc::IncomingRPCMessage& msg = out.Wire;
  const std::string& raw = msg.messagedata();
  switch (msg.bugleroute()) {
    // Gaia and pair events are parsed straight from the message data, with no decryption, and end
    // here.
    case rpc::GaiaEvent:
      out.Gaia.emplace();
      return parseInto(raw, *out.Gaia, log, "Errored gaia event content", "failed to decode gaia event");
    case rpc::PairEvent:
      out.Pair.emplace();
      return parseInto(raw, *out.Pair, log, "Errored pair event content", "failed to decode pair event");
    case rpc::DataEvent: break;
    default:
      return base::Fail(base::Error::New(fmt::format("unknown bugle route {}", static_cast<int>(msg.bugleroute()))));
  }

  out.Message.emplace();
  if (auto st = parseInto(raw, *out.Message, log, "Errored data event content", "failed to decode data event"); !st) {
    return st;
  }
  const auto& data = *out.Message;
  // Made before decrypting, so even an answer whose payload is absent carries its record type.
  out.DecryptedMessage = newResponseRecord(data.action());

  // The first payload field wins: when it is set, the second one is not looked at.
  if (!data.encrypteddata().empty()) {
    auto plain = decrypt(keys, data.encrypteddata());
    if (!plain) return base::Fail(base::Error::Wrap("failed to decrypt data event", plain.error()));
    out.DecryptedData = std::move(*plain);
    // An action without a known record type is no error: the decrypted bytes stay in
    // `DecryptedData` for the caller.
    if (!out.DecryptedMessage) return base::Ok();
    auto st = parseInto(*out.DecryptedData, *out.DecryptedMessage, log, "Errored decrypted data event content",
                        "failed to decode decrypted data event");
    if (!st) return st;
    // Runs after the parse, which would otherwise clear whatever had been filled in.
    fillMissingIDs(*out.DecryptedMessage);
    return base::Ok();
  }
  // This payload is parsed into a local container, so `DecryptedMessage` stays as it was created,
  // without content.
  if (!data.encrypteddata2().empty()) {
    auto plain = decrypt(keys, data.encrypteddata2());
    if (!plain) return base::Fail(base::Error::Wrap("failed to decrypt field 2 in data event", plain.error()));
    out.DecryptedData = std::move(*plain);
    ::events::EncryptedData2Container container;
    auto st = parseInto(*out.DecryptedData, container, log, "Errored decrypted data event content",
                        "failed to decode decrypted field 2 data event");
    if (!st) return st;
    const std::string& account = container.accountchange().account();
    // A container without an account change yields an empty account here, so no event goes out;
    // neither does one for an account without an '@'.
    if (account.find('@') != std::string::npos && emit) {
      emit(events::AccountChange{container.accountchange(), true});
    }
  }
  // Also reached when both payload fields are empty; `DecryptedData` is then not set by this call.
  return base::Ok();
}

// Hashes the decrypted bytes, so the same content gives the same hash however it was encrypted.
UpdateHash updateHash(std::string_view decryptedData) {
  UpdateHash hash{};
  crypto::SHA256Into(crypto::AsBytes(decryptedData), hash);
  return hash;
}

}  // namespace quolink
