// Every route the control listener registers is described in sim/README.md, so the document cannot
// silently fall behind the code. The routes are read from the simulator's sources as written.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files that install control routes; the service's own listeners are in service.cpp and install
// the media paths through a variable, neither of which is a control route.
constexpr const char* kControlSources[] = {
    "control.cpp", "limits_control.cpp",  "phone_control.cpp", "scenario_control.cpp",
    "stream.cpp",  "pairing_control.cpp", "media.cpp"};

TEST(ControlDocTest, EveryControlRouteIsDocumented) {
  const std::string dir = std::string(BRINDLEX_SOURCE_DIR) + "/sim/";
  const std::string doc = Read(dir + "README.md");
  ASSERT_FALSE(doc.empty()) << "sim/README.md is missing";
  // server.Get("/path", ...) and server.Get(R"(/path/(pattern))", ...): for a pattern, the literal
  // part before it, which the document follows with a <placeholder>.
  const std::regex route(R"re(server\.(Get|Post)\((?:"([^"]+)"|R"\(([^(]+)\())re");
  std::set<std::string> seen;
  for (const char* file : kControlSources) {
    const std::string source = Read(dir + file);
    ASSERT_FALSE(source.empty()) << file;
    for (std::sregex_iterator it(source.begin(), source.end(), route), end; it != end; ++it) {
      const std::string method = (*it)[1] == "Get" ? "GET" : "POST";
      const bool pattern = (*it)[3].matched;
      const std::string path = pattern ? (*it)[3].str() : (*it)[2].str();
      const std::string heading = "### `" + method + " " + path + (pattern ? "<" : "`");
      seen.insert(heading);
      EXPECT_NE(doc.find(heading), std::string::npos)
          << file << ": " << method << " " << path << " has no section starting " << heading;
    }
  }
  // The scan itself must find the routes, or the check above would pass on nothing.
  EXPECT_TRUE(seen.count("### `POST /phone/push`"));
  EXPECT_TRUE(seen.count("### `GET /sessions/<"));
}

}  // namespace
