// The stages of a Client's lifecycle and the text each one goes by in logs and errors.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quolink {

enum class ClientStage {
  // Built, or reconnected while not logged in: no logged-in run was started since.
  kIdle,
  // Connect or Reconnect started a logged-in run of the receive loop and the ack interval.
  kRunning,
  // Disconnect has begun. The stage holds after Disconnect returns, until the host's next Connect or
  // Reconnect: a pinger's recovery on one of the client's own tasks must not start a run the host
  // has just stopped, and only the host may lift that refusal.
  kDisconnecting,
};

inline constexpr std::array<std::string_view, 3> kClientStageNames = {"idle", "running", "disconnecting"};

constexpr std::string_view ClientStageName(ClientStage stage) {
  return kClientStageNames[static_cast<std::size_t>(stage)];
}

}  // namespace quolink
