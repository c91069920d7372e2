// Reading JSON we are given.
#include "base/json_decode.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"

namespace base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Inside string literals: bad UTF-8 bytes become U+FFFD, and "\u" escapes of surrogates that do
// not form a pair become "\ufffd". Everything else is left for the parser to judge.
std::string RepairStrings(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      int unit = EscapedUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = EscapedUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
      } else {
        out.append(s.substr(i, std::min<std::size_t>(2, s.size() - i)));
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      if (d.size == 1) {
        AppendUTF8(out, kReplacementChar);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Plain ASCII without "\u" escapes (nearly every command line) is left alone, without a copy.
bool NeedsRepair(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || (c == '\\' && i + 1 < s.size() && s[i + 1] == 'u')) return true;
  }
  return false;
}

const char* TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "null";
  }
}

Error Mismatch(const nlohmann::json& v, std::string_view key, std::string_view want) {
  if (v.is_number()) {
    return Error::New(fmt::format("cannot decode number {} into field \"{}\" of type {}", v.dump(), key, want));
  }
  return Error::New(fmt::format("cannot decode {} into field \"{}\" of type {}", TypeName(v), key, want));
}

}  // namespace

// The parser's messages quote what it last read ("...; last read: '<input>'"), and a command line
// may carry a message body, session keys or cookies: the quote is cut, so only the position and the
// kind of fault are reported. nlohmann's messages also start with "[json.exception.parse_error.101] ".
std::string JSONParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (e.id == 406) return "number overflow";  // its text quotes the number
  if (e.id < 101 || e.id > 199) {
    // Any other parser fault: keep the words before the first quote of input.
    auto quote = what.find('\'');
    return std::string(what.substr(0, quote == std::string_view::npos ? what.size() : quote));
  }
  constexpr std::string_view kLastRead = "; last read: '";
  auto cut = what.find(kLastRead);
  if (cut == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, cut));
  // The "expected ..." hint that may follow the quote names a token kind from a fixed list; keep it
  // only when it is one of those, so nothing of the input can pass as a hint.
  static constexpr std::string_view kHints[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal",        "'['", "'{'", "']'",
      "'}'",          "':'",           "','",          "<end of input>", "'[', '{', or a literal"};
  constexpr std::string_view kExpected = "'; expected ";
  auto hint = what.rfind(kExpected);
  if (hint != std::string_view::npos && hint >= cut + kLastRead.size() - 1) {
    auto name = what.substr(hint + kExpected.size());
    for (auto known : kHints) {
      if (name == known) {
        out.append("; expected ").append(name);
        break;
      }
    }
  }
  return out;
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(key.substr(i));
    if (d.rune == 0x212A) {
      out.push_back('k');
    } else if (d.rune == 0x17F) {
      out.push_back('s');
    } else {
      out.append(key.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool KeyFoldsTo(std::string_view key, std::string_view folded) {
  // FoldKey maps each ASCII byte to one byte in place, so up to the first non-ASCII byte a key can be
  // compared as it is read; only a key with such a byte is folded whole.
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80) return FoldKey(key) == folded;
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    if (i >= folded.size() || folded[i] != lower) return false;
  }
  return key.size() == folded.size();
}

Status CheckJSONDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) {
        return Fail(Error::New(fmt::format("nested deeper than {} levels at offset {}", kMaxJSONDepth, i)));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Ok();
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  std::string repaired;
  if (NeedsRepair(text)) {
    repaired = RepairStrings(text);
    text = repaired;
  }
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(JSONParseErrorText(e)));
  }
}

Status DecodeField(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Fail(Mismatch(v, key, "string"));
  out = v.get_ref<const std::string&>();
  return Ok();
}

Status DecodeField(const nlohmann::json& v, std::string_view key, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return Ok();
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return Ok();
  }
  return Fail(Mismatch(v, key, "int64"));
}

Status DecodeField(const nlohmann::json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return Fail(Mismatch(v, key, "bool"));
  out = v.get<bool>();
  return Ok();
}

Status DecodeField(const nlohmann::json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return Fail(Mismatch(v, key, "list of strings"));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return Fail(Mismatch(item, key, "string"));
    }
  }
  out = std::move(items);
  return Ok();
}

Status DecodeField(const nlohmann::json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return Fail(Mismatch(v, key, "map of strings"));
  for (const auto& [name, item] : v.items()) {
    if (!item.is_null() && !item.is_string()) return Fail(Mismatch(item, key, "string"));
  }
  for (const auto& [name, item] : v.items()) {
    out[name] = item.is_null() ? std::string() : item.get<std::string>();
  }
  return Ok();
}

Result<std::optional<ObjectMembers>> ParseObjectMembers(std::string_view text) {
  std::string repaired;
  if (NeedsRepair(text)) {
    repaired = RepairStrings(text);
    text = repaired;
  }
  // Top-level members in input order, duplicates included; the parser is told to drop them from
  // its own result so it never folds duplicates.
  ObjectMembers members;
  members.reserve(8);  // more than most objects hold: one allocation, not one per doubling
  std::string key;
  auto collect = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (depth != 1) return true;
    switch (event) {
      // The parser inserts the key from its own copy, so this one can be taken.
      case E::key: key = std::move(parsed.get_ref<std::string&>()); return true;
      case E::value:
      case E::object_end:
      case E::array_end: members.emplace_back(key, std::move(parsed)); return false;
      default: return true;
    }
  };
  if (auto st = CheckJSONDepth(text); !st) return Fail(st.error());
  nlohmann::json top;
  try {
    top = nlohmann::json::parse(text, collect);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(JSONParseErrorText(e)));
  }
  if (top.is_null()) return std::optional<ObjectMembers>();
  if (!top.is_object()) return Fail(Error::New(fmt::format("cannot decode {} into an object", TypeName(top))));
  return std::optional<ObjectMembers>(std::move(members));
}

}  // namespace base
