// The command line of brindlex-rcs: two flags in the usual syntax (one or two dashes, "=value" or the
// next argument, booleans alone or "=true"/"=false"; parsing stops at the first non-flag).
#pragma once

#include <span>
#include <string>

namespace bridge {

// The environment variable that sets the log threshold: trace, debug, info, warn (the default) or error.
inline constexpr const char* kLogLevelEnv = "BRINDLEX_LOG_LEVEL";

struct Flags {
  std::string session;
  bool sessionIPC = false;
};

struct FlagsOutcome {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Run;
  Flags flags;
  std::string error;  // for Kind::Error: the line printed before the usage text
};

// HOME joined with "Library/Application Support/Brindlex/rcs_session.json"; relative when HOME is
// unset or empty.
std::string DefaultSessionPath(const char* home);

FlagsOutcome ParseFlags(std::span<const std::string> args, const std::string& defaultSession);

std::string Usage(const std::string& program, const std::string& defaultSession);

}  // namespace bridge
