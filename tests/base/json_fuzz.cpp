// Fuzzes the JSON rules: any input decodes or fails cleanly, and whatever we write reads back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace {

struct Fields {
  std::string s;
  std::int64_t n = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
};

bool HasNonFinite(const nlohmann::json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (HasNonFinite(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  static const auto schema = [] {
    base::ObjectSchema<Fields> s;
    s.Field("s", &Fields::s).Field("n", &Fields::n).Field("b", &Fields::b);
    s.Field("list", &Fields::list).Field("map", &Fields::map);
    return s;
  }();
  Fields fields;
  (void)schema.Decode(text, fields);

  // A string literal we write always reads back as the input with bad bytes replaced.
  std::string literal;
  base::AppendJSONString(literal, text);
  auto back = nlohmann::json::parse(literal, nullptr, false);
  if (!back.is_string() || back.get<std::string>() != base::ToValidUTF8(text)) std::abort();

  // Any value we accept is written and read back unchanged.
  auto parsed = base::ParseJSON(text);
  if (parsed && !HasNonFinite(*parsed)) {
    auto written = base::MarshalJSON(*parsed);
    if (!written) std::abort();
    auto again = nlohmann::json::parse(*written, nullptr, false);
    if (again != *parsed) std::abort();
  }
  return 0;
}
