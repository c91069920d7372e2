// The two body forms of the service's calls, for the simulator.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace sim {

enum class BodyForm { Binary, Pblite };

inline constexpr std::string_view kBinaryType = "application/x-protobuf";
inline constexpr std::string_view kPbliteType = "application/json+protobuf";

// Decodes a body into msg; returns an empty text on success, else what went wrong.
std::string Decode(BodyForm form, std::string_view body, google::protobuf::Message& msg);
std::string Encode(BodyForm form, const google::protobuf::Message& msg);
// The message as JSON text with the schema's field names, for the request records.
std::string ToJSON(const google::protobuf::Message& msg);

}  // namespace sim
