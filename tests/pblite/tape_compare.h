// Holds the hand-written JSON scanner against the JSON library on one text, for tests and fuzzing.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "pblite/json_tape.h"

namespace pblite_test {

// Empty when the two agree: the scanner declined, or both read the same values. Otherwise what differs.
inline std::string ScannerDisagreement(std::string_view text) {
  pblite::JsonTape fast;
  pblite::JsonTape library;
  const bool fastAccepted = pblite::scanFast(text, fast);
  const bool libraryAccepted = static_cast<bool>(pblite::scanWithLibrary(text, library));
  if (!fastAccepted) return {};
  if (!libraryAccepted) return "the scanner accepted a text the library rejects";
  if (fast.values.size() != library.values.size()) return "different number of values";
  for (std::size_t i = 0; i < fast.values.size(); ++i) {
    const auto& a = fast.values[i];
    const auto& b = library.values[i];
    const std::string at = " at value " + std::to_string(i);
    if (a.type != b.type) return "type differs" + at;
    if (a.next != b.next) return "extent differs" + at;
    if (a.boolean != b.boolean) return "boolean differs" + at;
    // Bit for bit, so that a sign of zero or a last-digit rounding difference shows.
    if (std::bit_cast<std::uint64_t>(a.number) != std::bit_cast<std::uint64_t>(b.number)) return "number differs" + at;
    if (a.text != b.text) return "text differs" + at;
  }
  return {};
}

}  // namespace pblite_test
