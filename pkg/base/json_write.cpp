// The JSON writer of everything we emit.
#include "base/json_write.h"

#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Characters that go out as they are, appended a run at a time.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (plain(static_cast<unsigned char>(s[i]))) {
      const std::size_t start = i;
      while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
      out.append(s.data() + start, i - start);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(s.substr(i));
      if (d.size == 1) {
        out.append("\\ufffd");
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:  // the other control characters, and < > & (kept out of any page the text lands in)
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// A failure deep inside returns at once through every level, leaving the text written so far in
// out; callers that keep the buffer must cut it back themselves.
Status AppendJSON(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out.append("null"); return Ok();
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return Ok();
    case T::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>()); return Ok();
    // Kept apart from the signed case because values above INT64_MAX would not survive a read as
    // int64.
    case T::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>()); return Ok();
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(Error::New(fmt::format("json: unsupported value: {}", d)));
      // The shortest digits that read back as the same double.
      fmt::format_to(std::back_inserter(out), "{}", d);
      return Ok();
    }
    case T::string: AppendJSONString(out, v.get_ref<const std::string&>()); return Ok();
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = AppendJSON(out, item); !st) return st;
      }
      out.push_back(']');
      return Ok();
    }
    case T::object: {
      // nlohmann::json keeps members in a std::map<std::string, ...>, whose order is that of
      // std::string::compare: unsigned bytes, exactly the order we must write.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        if (auto st = AppendJSON(out, item); !st) return st;
      }
      out.push_back('}');
      return Ok();
    }
    case T::binary: return Fail(Error::New("json: unsupported type: binary"));
  }
  return Fail(Error::New("json: unsupported value"));
}

Result<std::string> MarshalJSON(const nlohmann::json& v) {
  std::string out;
  // On failure the partial text is dropped together with the local buffer.
  if (auto st = AppendJSON(out, v); !st) return Fail(st.error());
  return out;
}

}  // namespace base
