// Ctrl-C and termination requests as a readable descriptor, so every wait can watch them with poll.
#pragma once

namespace cli {

// Installs handlers for SIGINT and SIGTERM (once) and ignores SIGPIPE (a bridge that ended is seen on
// its output instead); the descriptor becomes readable at the first signal and stays so.
int InterruptFd();

}  // namespace cli
