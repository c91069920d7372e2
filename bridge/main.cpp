// brindlex-rcs: flags, logger, Bridge, then the reader loop until end of input.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/core_dumps.h"
#include "base/logger.h"
#include "bridge/bridge.h"
#include "bridge/flags.h"
#include "bridge/malloc_tuning.h"
#include "bridge/output_pipe.h"
#include "bridge/reader.h"
#include "quolink/session/settings.h"

int main(int argc, char** argv) {
  // First, before any thread starts: an arena once given to a thread stays in use for good.
  bridge::CapAllocatorArenas();
  std::string defaultSession = bridge::DefaultSessionPath(std::getenv("HOME"));
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "brindlex-rcs";
  bridge::FlagsOutcome parsed = bridge::ParseFlags(args, defaultSession);
  switch (parsed.kind) {
    case bridge::FlagsOutcome::Kind::Help: std::fputs(bridge::Usage(program, defaultSession).c_str(), stderr); return 0;
    case bridge::FlagsOutcome::Kind::Error:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), bridge::Usage(program, defaultSession).c_str());
      return 2;
    case bridge::FlagsOutcome::Kind::Run: break;
  }

  // A parent that stops reading our output must not kill us: failed writes are handled per event.
  std::signal(SIGPIPE, SIG_IGN);

  // Before anything holds a key: a core dump would write it to disk.
  const base::Status noDumps = base::DisableCoreDumps();

  // The threshold is warn; BRINDLEX_LOG_LEVEL lowers it for diagnosis. No level writes a secret.
  const char* levelName = std::getenv(bridge::kLogLevelEnv);
  const std::optional<base::Level> level = levelName != nullptr ? base::ParseLevel(levelName) : std::nullopt;
  base::Logger logger(std::make_shared<base::FdLogWriter>(2), level.value_or(base::Level::Warn));
  if (levelName != nullptr && !level) {
    logger.Warn().Str("value", levelName).Msg("unknown BRINDLEX_LOG_LEVEL; logging at warn");
  }
  if (!noDumps) logger.Warn().Err(noDumps.error()).Msg("cannot turn off core dumps");
  // A development origin that is neither https nor loopback http is refused, and said so at once.
  quolink::LogRefusedOriginOverrides(logger);
  bridge::BridgeOptions options;
  options.sessionPath = parsed.flags.session;
  options.sessionIPC = parsed.flags.sessionIPC;
  bridge::WidenOutputPipe(1);
  bridge::Bridge bridge(std::move(options), logger, std::make_unique<bridge::FdOutput>(1));
  bridge.start();
  bridge::runReader(0, bridge);
  bridge.shutdown();
  return 0;
}
