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
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// Parses text as exactly one JSON value; anything but white space after it is an error.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);

// Decodes one JSON object into registered fields:
//   - keys match field names without regard to letter case; unknown keys are ignored;
//   - members are applied in input order, so of two keys for one field the later wins;
//   - null leaves a field as it is; a value of another JSON type is an error (an integer field
//     takes only integers that fit in 64 bits: 1.0, 1e2 and "1" are errors);
//   - inside a list of strings or a map of strings, null stands for "";
//   - a top-level null decodes to nothing at all; any other non-object is an error.
class ObjectDecoder {
 public:
  using Custom = std::function<Status(const nlohmann::json&)>;

  ObjectDecoder& Field(std::string_view key, std::string* out);
  ObjectDecoder& Field(std::string_view key, std::int64_t* out);
  ObjectDecoder& Field(std::string_view key, bool* out);
  ObjectDecoder& Field(std::string_view key, std::vector<std::string>* out);
  // Members are added to what the map holds, as when the key occurs twice.
  ObjectDecoder& Field(std::string_view key, std::map<std::string, std::string>* out);
  // Anything else: `decode` gets every non-null value for the key.
  ObjectDecoder& Field(std::string_view key, Custom decode);

  [[nodiscard]] Status Decode(std::string_view text) const;
  // For an object already parsed (for example nested in another document). Members of a parsed
  // object come in key order, not input order.
  [[nodiscard]] Status DecodeValue(const nlohmann::json& value) const;

 private:
  struct Binding {
    std::string folded_key;
    std::string key;
    Custom apply;
  };
  Status Apply(std::string_view key, const nlohmann::json& value) const;

  std::vector<Binding> bindings_;
};

// The key folded for case-insensitive matching: ASCII letters lowered, and the two non-ASCII
// letters that fold onto ASCII ones (KELVIN SIGN onto k, LONG S onto s) mapped too.
std::string FoldKey(std::string_view key);

}  // namespace base
