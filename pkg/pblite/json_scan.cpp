// The hand-written JSON scanner that fills a JsonTape for the texts we actually receive.
//
// Why by hand: the JSON library's lexer appends every character of a string to a token buffer one by
// one and copies it again into the value; for a receive-stream frame, most of whose text is one long
// base64 string, that was most of the cost of reading it. The library's SAX interface runs the same
// lexer, so it does not help. This scanner steps over plain string bytes with one table lookup each and
// keeps a view into the text instead of a copy. It declines (returns false) wherever it might disagree
// with the library, leaving acceptance and the error texts to the library alone: any syntax error, a
// byte-order mark, a number beyond double range. Validation is otherwise the library's: strict number
// grammar, the escapes it knows, paired surrogates, well-formed UTF-8 and no control characters in
// strings, nothing after the top-level value but white space.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "pblite/json_tape.h"

namespace pblite {
namespace {

enum ByteClass : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kMultiByte };

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20) {
      classes[b] = kControl;
    } else if (b == '"') {
      classes[b] = kQuote;
    } else if (b == '\\') {
      classes[b] = kBackslash;
    } else if (b >= 0x80) {
      classes[b] = kMultiByte;
    } else {
      classes[b] = kPlain;
    }
  }
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, JsonTape& tape)
      : p_(text.data()), end_(text.data() + text.size()), tape_(tape), open_(tape.open) {
    open_.clear();
    const char* point = std::localeconv()->decimal_point;
    if (point != nullptr && point[0] != '\0' && point[1] == '\0') decimalPoint_ = point[0];
  }

  // Containers are tracked on a stack of our own rather than by recursion, so any depth of nesting
  // the library accepts is accepted here too without exhausting the call stack.
  bool run() {
    skipSpace();
    if (!value()) return false;
    for (;;) {
      skipSpace();
      if (open_.empty()) return p_ == end_;
      const std::uint32_t container = open_.back();
      const bool isObject = tape_.values[container].type == JsonValue::Type::kObject;
      const bool first = tape_.values.size() == container + std::size_t{1};
      if (peek() == (isObject ? '}' : ']')) {
        ++p_;
        tape_.values[container].next = size();
        open_.pop_back();
        continue;
      }
      if (!first) {
        if (peek() != ',') return false;
        ++p_;
        skipSpace();
      }
      if (isObject) {
        std::string_view key;
        if (peek() != '"' || !string(key)) return false;
        add(JsonValue::Type::kString).text = key;
        skipSpace();
        if (peek() != ':') return false;
        ++p_;
        skipSpace();
      }
      if (!value()) return false;
    }
  }

 private:
  // '\0' at the end: a NUL byte outside a string is invalid anyway, so the sentinel cannot hide one.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(tape_.values.size()); }

  JsonValue& add(JsonValue::Type type) {
    JsonValue& v = tape_.values.emplace_back();
    v.type = type;
    v.next = size();
    return v;
  }

  // A scalar in full, or the opening of a container (its contents follow in run()).
  bool value() {
    switch (peek()) {
      case '[':
      case '{':
        open_.push_back(size());
        add(*p_ == '[' ? JsonValue::Type::kArray : JsonValue::Type::kObject);
        ++p_;
        return true;
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        add(JsonValue::Type::kString).text = text;
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        add(JsonValue::Type::kBoolean).boolean = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        add(JsonValue::Type::kBoolean);
        return true;
      case 'n':
        if (!literal("null")) return false;
        add(JsonValue::Type::kNull);
        return true;
      default: {
        double number = 0;
        if (!this->number(number)) return false;
        add(JsonValue::Type::kNumber).number = number;
        return true;
      }
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The library's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. Like the library, a number
  // without fraction or exponent is read as a 64-bit integer first and widened, so "-0" is 0; one
  // beyond 64 bits is read as a double.
  bool number(double& out) {
    const char* start = p_;
    bool integer = true;
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++p_;
    } else {
      return false;
    }
    if (peek() == '.') {
      integer = false;
      ++p_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) ++p_;
    }
    if (integer) {
      if (*start == '-') {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = static_cast<double>(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = static_cast<double>(v);
          return true;
        }
      }
    }
    return decimal(start, out);
  }

  // The number from `start` to p_, already checked against the grammar, as a double. Through strtod,
  // as the library reads it, because libc++ (the standard library of macOS) has no floating-point
  // std::from_chars; strtod rounds correctly too. It reads the decimal point of the current locale,
  // so, again like the library, the text's '.' becomes that point first. Out of double range (too
  // large, or so small it rounds to zero or loses precision) is left to the library, which fails on
  // the first and accepts the second.
  bool decimal(const char* start, double& out) {
    const auto length = static_cast<std::size_t>(p_ - start);
    char small[64];
    std::string large;
    char* text = small;
    if (length >= sizeof small) {
      large.resize(length);
      text = large.data();
    }
    std::memcpy(text, start, length);
    text[length] = '\0';
    if (decimalPoint_ != '.') std::replace(text, text + length, '.', decimalPoint_);
    char* parsedEnd = nullptr;
    errno = 0;
    const double v = std::strtod(text, &parsedEnd);
    if (errno == ERANGE || parsedEnd != text + length) return false;
    out = v;
    return true;
  }

  // Steps over string bytes that need no attention, eight at a time while a word holds none of the
  // bytes that end a run (quote, backslash, control, non-ASCII); base64 text is all such bytes.
  void skipPlain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    while (end_ - p_ >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p_, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      // A byte below 0x20 sets its high bit in word - 0x20..; borrows can only flag more bytes, never
      // fewer, and a flagged word is simply finished byte by byte.
      const std::uint64_t stops =
          ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word;
      if ((stops & kHigh) != 0) break;
      p_ += 8;
    }
    while (p_ < end_ && kByteClasses[static_cast<std::uint8_t>(*p_)] == kPlain) ++p_;
  }

  // The text of a string; p_ is on the opening quote. Without escapes it is a view into the input.
  bool string(std::string_view& out) {
    ++p_;
    const char* start = p_;
    for (;;) {
      skipPlain();
      if (p_ == end_) return false;
      switch (kByteClasses[static_cast<std::uint8_t>(*p_)]) {
        case kQuote:
          out = std::string_view(start, static_cast<std::size_t>(p_ - start));
          ++p_;
          return true;
        case kMultiByte:
          if (!multiByte()) return false;
          break;
        case kBackslash: return escapedString(start, out);
        default: return false;
      }
    }
  }

  // The rest of a string that has escapes, resolved into a string the tape owns.
  bool escapedString(const char* start, std::string_view& out) {
    std::string& text = tape_.owned.emplace_front(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
      const char* run = p_;
      skipPlain();
      text.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      switch (kByteClasses[static_cast<std::uint8_t>(*p_)]) {
        case kQuote:
          out = text;
          ++p_;
          return true;
        case kMultiByte: {
          const char* sequence = p_;
          if (!multiByte()) return false;
          text.append(sequence, static_cast<std::size_t>(p_ - sequence));
          break;
        }
        case kBackslash:
          if (!escape(text)) return false;
          break;
        default: return false;
      }
    }
  }

  bool escape(std::string& text) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': text += '"'; return true;
      case '\\': text += '\\'; return true;
      case '/': text += '/'; return true;
      case 'b': text += '\b'; return true;
      case 'f': text += '\f'; return true;
      case 'n': text += '\n'; return true;
      case 'r': text += '\r'; return true;
      case 't': text += '\t'; return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate must follow a high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(text, cp);
        return true;
      }
      default: return false;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
  bool multiByte() {
    const auto at = [&](std::ptrdiff_t i, std::uint8_t lo, std::uint8_t hi) {
      if (end_ - p_ <= i) return false;
      const auto b = static_cast<std::uint8_t>(p_[i]);
      return b >= lo && b <= hi;
    };
    const auto lead = static_cast<std::uint8_t>(*p_);
    int length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = at(1, 0x80, 0xBF) ? 2 : 0;
    } else if (lead == 0xE0) {
      length = at(1, 0xA0, 0xBF) && at(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xED) {
      length = at(1, 0x80, 0x9F) && at(2, 0x80, 0xBF) ? 3 : 0;
    } else if (lead == 0xF0) {
      length = at(1, 0x90, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    } else if (lead == 0xF4) {
      length = at(1, 0x80, 0x8F) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    }
    p_ += length;
    return length != 0;
  }

  const char* p_;
  const char* end_;
  JsonTape& tape_;
  // The tape's own stack, so that a tape read again and again keeps its capacity.
  std::vector<std::uint32_t>& open_;
  char decimalPoint_ = '.';
};

}  // namespace

bool scanFast(std::string_view text, JsonTape& tape) {
  // Value indexes are 32-bit; a text this large (never seen in practice) goes to the library.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  return Scanner(text, tape).run();
}

}  // namespace pblite
