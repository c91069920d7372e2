// What tests may see of a Client's insides: the tasks it holds.
#pragma once

#include <cstddef>

#include "quolink/client.h"

namespace quolink {

class ClientTestPeer {
 public:
  // Loop and after-first-open tasks started and not yet joined.
  static std::size_t heldLoopTasks(const Client& c) { return c.loopTasks_.Held(); }
  // Those of them still running.
  static std::size_t runningLoopTasks(const Client& c) { return c.loopTasks_.Running(); }
};

}  // namespace quolink
