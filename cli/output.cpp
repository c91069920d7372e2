// The one failure line and the output helpers every command shares.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.h"

namespace cli {

int Failed(const std::string& text) {
  fmt::print(stderr, "brindlex: {}\n", text);
  return 1;
}

void PrintLine(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

void PrintJson(const nlohmann::json& doc) {
  // Replaced rather than thrown on: a phone may send text that is not valid UTF-8.
  PrintLine(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace cli
