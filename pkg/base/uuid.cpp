// Random generation, formatting and parsing of UUIDs.
#include "base/uuid.h"

#include <array>
#include <cstdlib>

#include "base/pooled_random.h"

namespace base {
namespace {

// Makes, reads and writes 16-byte identifiers as 36-character text. Parsing and formatting share
// one dash layout, so Parse accepts whatever String writes; it also takes upper-case digits, which
// String never gives back.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::NewRandom() {
  UUID id;
  if (!PooledRandom(id.bytes)) {
    // Without a working random source no identifier can be trusted; there is nothing sane to go on with.
    std::abort();
  }
  // Keeps the low four bits and sets the high four to 4, the version: 0xAB becomes 0x4B. The next
  // line sets the top two bits of byte 8 to binary 10, the variant: 0xFF becomes 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

Result<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36) return Fail(Error::New("invalid UUID length: " + std::to_string(text.size())));
  UUID id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsDashPosition(i)) {
      if (text[i] != '-') return Fail(Error::New("invalid UUID format"));
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    // i + 1 stays inside the text and off the dash positions because each group holds an even
    // number of digits: the last pair starts at 34.
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    id.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // These count bytes, not characters: four bytes fill characters 0 to 7, so this dash lands at
    // 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

bool UUID::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace base
