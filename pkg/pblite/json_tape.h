// A parsed JSON text as one flat sequence of values, the form the pblite reader walks.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pblite {

// One JSON value. A container is followed directly by its contents in document order (an object's
// members as key string, then value), and `next` is the index just past everything inside it, so a
// reader steps from one element to the next without visiting what is nested in it.
struct JsonValue {
  enum class Type : std::uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject };

  Type type = Type::kNull;
  bool boolean = false;
  std::uint32_t next = 0;
  double number = 0;      // every JSON number, held as a double as the pblite format reads them
  std::string_view text;  // a string's contents, escapes already resolved
};

// The JSON library's name for the type of a value, as error messages have always spelled it.
const char* typeName(JsonValue::Type type);

struct JsonTape {
  std::vector<JsonValue> values;
  // Strings that had escapes, or came through the library, live here; `text` views into them. A list
  // never moves its strings, so the views stay valid as it grows.
  std::forward_list<std::string> owned;
  // The scanner's stack of open containers: scratch, kept here only so that it keeps its capacity
  // from one text to the next.
  std::vector<std::uint32_t> open;

  void clear() {
    values.clear();
    owned.clear();
    open.clear();
  }
};

// Fills `tape` from `text`, or fails with "failed to parse JSON: <the library's parse error>". Accepts
// and rejects exactly the texts the JSON library does.
[[nodiscard]] base::Status ParseJson(std::string_view text, JsonTape& tape);

// The two ways ParseJson fills a tape, exposed so tests can hold them against each other.
//
// scanFast: a hand-written scanner for the texts we actually receive. It returns false, leaving the
// tape in any state, for anything it declines; it never accepts a text the library rejects.
bool scanFast(std::string_view text, JsonTape& tape);
// scanWithLibrary: the JSON library's own parser, driven through its SAX interface.
[[nodiscard]] base::Status scanWithLibrary(std::string_view text, JsonTape& tape);

}  // namespace pblite
