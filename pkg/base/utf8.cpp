// UTF-8 decoding, repair and trimming.
#include "base/utf8.h"

namespace base {

// Decodes one character at a time from bytes that may be malformed; repair and trimming are built
// on that step. DecodeRune reports a bad sequence as the replacement character with size 1, so a
// caller moves on by one byte and tries again. A replacement character really present in the text
// has size 3, which is how ToValidUTF8 tells the two apart. The input must not be empty, as its
// first byte is read unchecked.
DecodedRune DecodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const DecodedRune bad{kReplacementChar, 1};
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need = 0;
  char32_t rune = 0;
  // Bounds of the second byte per lead byte exclude overlong forms, surrogates and > U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    rune = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    rune = c0 & 0x0F;
    // E0 9F BF would give 0x7FF, which fits in two bytes.
    if (c0 == 0xE0) lo = 0xA0;
    // ED A0 80 would give 0xD800, the first surrogate.
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    rune = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would give 0x110000, just past the last code point.
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < need + 1) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return bad;
    // Six more bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (c & 0x3F);
  }
  return {rune, need + 1};
}

// Expects a valid code point; 0xE9 becomes C3 A9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Each bad byte gets its own replacement: E2 82 before an "A" yields two.
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendUTF8(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune) || (d.rune == kReplacementChar)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Find the start of the last character: step back over continuation bytes (at most three).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // The character must end exactly at the end of the text: with "a" and a stray 0x80, start
    // lands on "a", whose size 1 is not 2, so trimming stops.
    if (d.size != s.size() - start || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace base
