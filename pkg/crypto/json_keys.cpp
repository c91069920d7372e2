// ASCII case-insensitive key comparison.
#include "crypto/json_keys.h"

namespace quolink::crypto::detail {

bool KeyMatches(std::string_view key, std::string_view wanted) {
  if (key.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(key[i]) != lower(wanted[i])) return false;
  }
  return true;
}

}  // namespace quolink::crypto::detail
