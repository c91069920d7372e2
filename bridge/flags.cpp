// Parsing the command line of brindlex-rcs.
#include "bridge/flags.h"

#include <fmt/format.h>

#include <optional>

namespace bridge {

namespace {

// Only these exact spellings count: "tRUE", "yes" or an empty string give nullopt, which
// ParseFlags turns into an error instead of a default.
std::optional<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

FlagsOutcome Fail(std::string message) {
  FlagsOutcome out;
  out.kind = FlagsOutcome::Kind::Error;
  out.error = std::move(message);
  return out;
}

}  // namespace

std::string DefaultSessionPath(const char* home) {
  std::string rel = "Library/Application Support/Brindlex/rcs_session.json";
  if (home == nullptr || *home == '\0') return rel;
  std::string h = home;
  // Adds the slash only when it is missing, so "/a" and "/a/" give the same path. back() needs a
  // non-empty string, which the test above ensures.
  if (h.back() != '/') h.push_back('/');
  return h + rel;
}

// Walks the arguments once. A repeated flag overwrites the earlier value, and help or an error
// returns at once without looking at the rest.
FlagsOutcome ParseFlags(std::span<const std::string> args, const std::string& defaultSession) {
  FlagsOutcome out;
  out.flags.session = defaultSession;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ("-" included) ends parsing
    std::size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags and is consumed
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + arg);
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first "=" only: "-session=/a=b" gives the value "/a=b". "-session=" gives an
    // empty value, which is not the same as no value.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "session") {
      if (!value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -session");
        // Takes the next argument whatever it looks like: "-session -h" sets the path to "-h".
        // Advancing i keeps the loop from parsing it again as a flag.
        value = args[++i];
      }
      out.flags.session = *value;
    } else if (name == "session-ipc") {
      if (!value) {
        // A boolean does not take the next argument: in "-session-ipc false" the flag becomes
        // true, and "false" then ends parsing as a non-flag.
        out.flags.sessionIPC = true;
      } else if (auto b = ParseBool(*value)) {
        out.flags.sessionIPC = *b;
      } else {
        return Fail(fmt::format("invalid boolean value \"{}\" for -session-ipc: parse error", *value));
      }
    } else if (name == "h" || name == "help") {
      out.kind = FlagsOutcome::Kind::Help;
      return out;
    } else {
      return Fail("flag provided but not defined: -" + name);
    }
  }
  return out;
}

std::string Usage(const std::string& program, const std::string& defaultSession) {
  return fmt::format(
      "Usage of {}:\n"
      "  -session string\n"
      "    \tpath to persisted quolink auth json (default \"{}\")\n"
      "  -session-ipc\n"
      "    \tpass session JSON over stdin/stdout (load_session / session_updated) without touching disk\n",
      program, defaultSession);
}

}  // namespace bridge
