// Body encoding for the simulator: binary protocol buffer or pblite.
#include "codec.h"

#include <google/protobuf/util/json_util.h>

#include "pblite/deserialize.h"
#include "pblite/serialize.h"

namespace sim {

// Converts bodies to protobuf messages and back in the form the caller names, and renders messages
// as JSON text. Decode reports a failure through its returned text, while Encode and ToJSON have
// no way to report one and return a small fixed JSON text instead.
std::string Decode(BodyForm form, std::string_view body, google::protobuf::Message& msg) {
  if (form == BodyForm::Binary) {
    if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) return "binary body does not parse";
    return {};
  }
  if (auto st = pblite::Unmarshal(body, msg); !st) return st.error().message();
  return {};
}

std::string Encode(BodyForm form, const google::protobuf::Message& msg) {
  if (form == BodyForm::Binary) return msg.SerializeAsString();
  auto text = pblite::Marshal(msg);
  // The simulator only encodes its own well-formed records.
  return text ? *text : std::string("[]");
}

std::string ToJSON(const google::protobuf::Message& msg) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  // The fallback is itself valid JSON, so a caller that parses the result gets a null value rather
  // than a parse error.
  if (!google::protobuf::util::MessageToJsonString(msg, &out, options).ok()) return "null";
  return out;
}

}  // namespace sim
