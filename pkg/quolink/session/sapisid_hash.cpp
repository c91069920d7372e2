// The SAPISIDHASH authorization: a SHA-1 over the time, the cookie and the origin.
#include "quolink/session/sapisid_hash.h"

#include <fmt/format.h>

#include <iterator>

#include "crypto/hash.h"

namespace quolink::util {

std::string SAPISIDHash(std::string_view origin, std::string_view sapisid, std::int64_t unixSeconds) {
  std::string text = fmt::format("{} {} {}", unixSeconds, sapisid, origin);
  auto digest = crypto::SHA1(crypto::AsBytes(text));
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return fmt::format("SAPISIDHASH {}_{}", unixSeconds, hex);
}

}  // namespace quolink::util
