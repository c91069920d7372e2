// Looking up object members the way the session document is decoded: keys without regard to case.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace quolink::crypto::detail {

bool KeyMatches(std::string_view key, std::string_view wanted);

// The member whose key matches `wanted` without regard to ASCII case; when several match, the last
// in the object's order wins. nullptr when none does. `object` must be a JSON object.
template <class Json>
const Json* FindMember(const Json& object, std::string_view wanted) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (KeyMatches(it.key(), wanted)) found = &*it;
  }
  return found;
}

}  // namespace quolink::crypto::detail
