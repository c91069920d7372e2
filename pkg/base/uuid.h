// Version-4 UUIDs in canonical 36-character lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID from the system's secure random source.
  static UUID NewRandom();
  // Parses canonical text (8-4-4-4-12 hex digits, either case).
  static Result<UUID> Parse(std::string_view text);

  // Canonical lower-case text.
  std::string String() const;
  // The zero UUID means "not set".
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace base
