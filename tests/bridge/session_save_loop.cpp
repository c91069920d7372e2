// Saves a session again and again into the file named by argv[1], alternating between a small and a
// large document, and prints "saved N" after each save; the crash test kills it at random moments.
#include <cstdio>
#include <string>

#include "base/logger.h"
#include "bridge/bridge.h"
#include "session_doc.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bridge::BridgeOptions options;
  options.sessionPath = argv[1];
  base::Logger logger(std::make_shared<base::FdLogWriter>(2), base::Level::Warn);
  bridge::Bridge b(std::move(options), logger, std::make_unique<bridge::MemoryOutput>());
  auto small = bridgetest::CompleteSession(1, "small");
  auto large = bridgetest::CompleteSession(200, "large");
  for (long i = 0;; ++i) {
    if (!b.saveAuth(nullptr, i % 2 == 0 ? small : large)) return 1;
    std::printf("saved %ld\n", i);
    std::fflush(stdout);
  }
}
