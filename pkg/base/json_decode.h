// Reading JSON we are given: one value per text, bad UTF-8 and lone surrogates inside strings turned
// into U+FFFD, and objects decoded into fields with forgiving key matching but strict types.
//
// nlohmann-json parses; we add what it does not do: it rejects bad UTF-8 and lone "\ud800" escapes
// outside of our control, matches keys exactly and folds duplicates by key, so a repair pass runs
// before it and object members are taken in input order through its parser callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// Arrays and objects may nest this deep and no deeper; the parser's result is walked recursively
// (destroyed, copied, written), so a line of ten thousand "[" must not reach it.
inline constexpr int kMaxJSONDepth = 100;

// Refuses text whose arrays and objects nest deeper than kMaxJSONDepth; brackets inside strings do
// not count, and the rest of the syntax is left to the parser. For text parsed by other means.
[[nodiscard]] Status CheckJSONDepth(std::string_view text);

// Parses text as exactly one JSON value; anything but white space after it is an error, and so is
// nesting deeper than kMaxJSONDepth.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);

// The parser's description of a fault without the input it quotes: position and kind only.
std::string JSONParseErrorText(const nlohmann::json::exception& e);

// The key folded for case-insensitive matching: ASCII letters lowered, and the two non-ASCII
// letters that fold onto ASCII ones (KELVIN SIGN onto k, LONG S onto s) mapped too.
std::string FoldKey(std::string_view key);

// Whether FoldKey(key) == folded, without building the folded copy of an ASCII key.
bool KeyFoldsTo(std::string_view key, std::string_view folded);

// The members of one JSON object in input order, duplicates included; nothing for a top-level null.
// Any other non-object is an error.
using ObjectMembers = std::vector<std::pair<std::string, nlohmann::json>>;
[[nodiscard]] Result<std::optional<ObjectMembers>> ParseObjectMembers(std::string_view text);

// Typed decoders behind ObjectSchema; `key` names the field in error messages.
Status DecodeField(const nlohmann::json& v, std::string_view key, std::string& out);
Status DecodeField(const nlohmann::json& v, std::string_view key, std::int64_t& out);
Status DecodeField(const nlohmann::json& v, std::string_view key, bool& out);
Status DecodeField(const nlohmann::json& v, std::string_view key, std::vector<std::string>& out);
// Members are added to what the map holds, as when the key occurs twice.
Status DecodeField(const nlohmann::json& v, std::string_view key, std::map<std::string, std::string>& out);

// Decodes one JSON object into the fields of a T. Built once (a static), used for every text:
//   - keys match field names without regard to letter case; unknown keys are ignored;
//   - members are applied in input order, so of two keys for one field the later wins;
//   - null leaves a field as it is; a value of another JSON type is an error (an integer field
//     takes only integers that fit in 64 bits: 1.0, 1e2 and "1" are errors);
//   - inside a list of strings or a map of strings, null stands for "";
//   - a top-level null decodes to nothing at all; any other non-object is an error.
template <class T>
class ObjectSchema {
 public:
  using Custom = std::function<Status(const nlohmann::json&, T&)>;

  template <class V>
  ObjectSchema& Field(std::string_view key, V T::*member) {
    std::string name(key);
    return Field(key, [member, name](const nlohmann::json& v, T& out) { return DecodeField(v, name, out.*member); });
  }
  // Anything else: `decode` gets every non-null value for the key.
  ObjectSchema& Field(std::string_view key, Custom decode) {
    fields_.push_back({FoldKey(key), std::move(decode)});
    return *this;
  }

  [[nodiscard]] Status Decode(std::string_view text, T& out) const {
    auto members = ParseObjectMembers(text);
    if (!members) return Fail(members.error());
    if (!*members) return Ok();
    for (const auto& [key, value] : **members) {
      if (auto st = Apply(key, value, out); !st) return st;
    }
    return Ok();
  }

  // For an object already parsed (for example nested in another document). Members of a parsed
  // object come in key order, not input order.
  [[nodiscard]] Status DecodeValue(const nlohmann::json& value, T& out) const {
    if (value.is_null()) return Ok();
    if (!value.is_object())
      return Fail(Error::New("cannot decode " + std::string(value.type_name()) + " into an object"));
    for (const auto& [key, item] : value.items()) {
      if (auto st = Apply(key, item, out); !st) return st;
    }
    return Ok();
  }

 private:
  struct FieldEntry {
    std::string folded_key;
    Custom decode;
  };

  Status Apply(std::string_view key, const nlohmann::json& value, T& out) const {
    if (value.is_null()) return Ok();
    for (const auto& f : fields_) {
      if (KeyFoldsTo(key, f.folded_key)) return f.decode(value, out);
    }
    return Ok();
  }

  std::vector<FieldEntry> fields_;
};

}  // namespace base
