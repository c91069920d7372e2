// Points in time as the session document writes them: RFC 3339 with trimmed fractions and an offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace quolink {

// A wall-clock instant with the zone offset it was written in. The default value is the zero time
// ("not set"), which the session document leaves out.
struct Timestamp {
  base::WallTime Time{};
  int OffsetSeconds = 0;
  bool Set = false;

  static Timestamp UTC(base::WallTime t) { return Timestamp{t, 0, true}; }
  bool IsZero() const { return !Set; }

  // "2026-09-02T10:11:12.5Z", "2026-09-02T12:11:12+02:00": as many fraction digits as needed.
  std::string RFC3339() const;
  // Accepts RFC 3339 with an optional fraction of up to nine digits. "0001-01-01T00:00:00Z" is the
  // zero time. Instants the wall clock cannot represent (before 1678 or after 2261) fail.
  static base::Result<Timestamp> Parse(std::string_view text);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace quolink
