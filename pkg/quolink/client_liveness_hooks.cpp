// attachPhoneWatch: the liveness hooks of the receive side.
#include "quolink/client_liveness_hooks.h"

namespace quolink {

// Fills four hook slots with lambdas that hold the watch by reference, replacing whatever was set
// there before; the interval is read from the watch's settings at each update, not once at attach
// time.
void attachPhoneWatch(PhoneWatch& watch, ClientPhoneLink& link, IncomingHooks& hooks) {
  link.phoneActivityHook = [&watch](std::string_view source) { watch.onPhoneActivity(source); };
  link.pingShortCircuitHook = [&watch] { watch.pingShortCircuit(); };
  hooks.onPhoneActivity = [&watch](std::string_view source) { watch.onPhoneActivity(source); };
  hooks.bumpNextDataReceiveCheck = [&watch] {
    watch.bumpNextDataReceiveCheck(watch.settings().dataReceiveCheckInterval);
  };
}

}  // namespace quolink
