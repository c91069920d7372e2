// The bridge's states as the app sees them in "state" events, and the status texts used on more
// than one road.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace bridge {

enum class BridgeState : std::size_t {
  kUnpaired,
  kPairing,
  kConnecting,
  kConnected,
  kError,
};

// Each state's text on the line protocol, indexed by the state.
inline constexpr std::array<std::string_view, 5> kBridgeStateNames = {
    "unpaired", "pairing", "connecting", "connected", "error",
};

constexpr std::string_view StateName(BridgeState state) { return kBridgeStateNames[static_cast<std::size_t>(state)]; }

// The message of every "connected" state event.
inline constexpr std::string_view kConnected = "Google Messages RCS Connected";
inline constexpr std::string_view kConnecting = "Connecting to Google Messages RCS…";
// Start-up, or an automatic connect, without a stored session.
inline constexpr std::string_view kScanToEnable = "Scan QR code to enable Google Messages RCS";
inline constexpr std::string_view kSessionUnreadable = "Saved RCS session unreadable: ";
// The answer of every command that needs a ready client while there is none.
inline constexpr std::string_view kNotConnected = "RCS is not connected";

}  // namespace bridge
