// Header fields as the requests carry them: Set replaces every field of a name (in any case) at the
// place of the first one, Add keeps duplicates, Del removes them all.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quolink/http/http_transport.h"

namespace quolink {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds a header list field by field, applies one operation and compares the whole list again, so
// that order and spelling are checked along with the values. With has to use Add: Set would merge
// repeated names before the operation under test saw them.
HTTPHeaders With(const Fields& fields) {
  HTTPHeaders h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

TEST(HTTPHeaders, SetReplacesEveryFieldOfTheNameAtThePlaceOfTheFirst) {
  struct Case {
    const char* what;
    Fields before;
    std::string name, value;
    Fields after;
  };
  const std::vector<Case> cases = {
      {"absent: appended", {{"a", "1"}}, "b", "2", {{"a", "1"}, {"b", "2"}}},
      {"present once: value replaced in place",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       "b",
       "9",
       {{"a", "1"}, {"b", "9"}, {"c", "3"}}},
      {"other case: spelled as set",
       {{"Content-Type", "x"}, {"d", "4"}},
       "content-type",
       "y",
       {{"content-type", "y"}, {"d", "4"}}},
      {"duplicates: later ones removed, others keep their order",
       {{"x", "1"}, {"a", "1"}, {"y", "2"}, {"A", "2"}, {"z", "3"}, {"a", "3"}},
       "a",
       "new",
       {{"x", "1"}, {"a", "new"}, {"y", "2"}, {"z", "3"}}},
  };
  // In the last case the fields at indexes 1, 3 and 5 share the name. Index 1 takes the new value,
  // 3 and 5 vanish, and x, y and z keep their order.
  for (const auto& c : cases) {
    HTTPHeaders h = With(c.before);
    h.Set(c.name, c.value);
    EXPECT_EQ(h.Fields(), c.after) << c.what;
  }
}

TEST(HTTPHeaders, GetValuesAndDelIgnoreCase) {
  HTTPHeaders h = With({{"Cookie", "a=1"}, {"x", "0"}, {"cookie", "b=2"}});
  // With duplicates, Get gives the first value, while Values gives them all in order.
  EXPECT_EQ(h.Get("COOKIE"), "a=1");
  EXPECT_EQ(h.Values("cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Has("X"));
  h.Del("cookie");
  EXPECT_EQ(h.Fields(), (Fields{{"x", "0"}}));
  // An absent name reads as an empty string, so only Has can tell it from an empty field.
  EXPECT_EQ(h.Get("cookie"), "");
}

}  // namespace
}  // namespace quolink
