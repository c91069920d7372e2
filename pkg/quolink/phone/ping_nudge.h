// PingNudge: a non-blocking nudge to the phone pinger to ping at once.
#pragma once

namespace quolink {

class PingNudge {
 public:
  virtual ~PingNudge() = default;
  // True when a waiting pinger took the nudge; a nudge nobody waits for is lost.
  virtual bool pingShortCircuit() = 0;
};

}  // namespace quolink
