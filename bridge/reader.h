// The reader loop: input lines become commands on the queue, or "invalid json" errors.
#pragma once

#include "bridge/bridge.h"

namespace bridge {

// Runs until end of input (or a line too long, or a read error) on fd; never waits on the worker.
void runReader(int fd, Bridge& bridge);

}  // namespace bridge
