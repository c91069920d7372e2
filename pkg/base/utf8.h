// UTF-8 decoding with one replacement character per bad byte, and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for a bad sequence
  std::size_t size;  // bytes consumed: 1 for a bad sequence, so each bad byte counts once
};

// Decodes the first character of s (which must not be empty). Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are bad.
DecodedRune DecodeRune(std::string_view s);

void AppendUTF8(std::string& out, char32_t rune);

// s with every bad byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// White space in the Unicode sense: ASCII space, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t rune);

// s without leading and trailing white space (as IsSpace says).
std::string_view TrimSpace(std::string_view s);

}  // namespace base
