// Base64 in the two alphabets the system speaks: standard with padding, and unpadded URL-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet ("+/"), always padded with "=".
std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
// The same text appended to out, for a caller building a larger text piece by piece (a long one
// then needs no copy of its own).
void Base64AppendTo(std::string& out, std::span<const std::uint8_t> data);

// Strict standard decoding: length a multiple of four, padding required and only at the end,
// no white space, no characters outside the alphabet.
Result<Bytes> Base64Decode(std::string_view text);

// The same decoding into a string the caller owns (resized to fit; left empty on failure), for callers
// that keep the bytes as a string and would otherwise copy them once more.
[[nodiscard]] Status Base64DecodeTo(std::string_view text, std::string& out);

// URL-safe alphabet ("-_") without padding.
std::string Base64URLEncode(std::span<const std::uint8_t> data);

// Strict unpadded URL-safe decoding: rejects "=", white space and characters outside the alphabet.
Result<Bytes> Base64URLDecode(std::string_view text);

}  // namespace base
