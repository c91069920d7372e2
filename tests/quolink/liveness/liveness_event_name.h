// The names that liveness tests give the events the phone watch and the pinger emit, so that a
// case lists what the owner was told as plain text.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "quolink/events/events.h"

namespace quolink::testing {

// A failed ping shows its count and `errorText` of its error, for a case where the error's exact
// wording is not what it is about. Every event that is not a liveness event has no name (empty).
inline std::string LivenessEventName(const events::Event& event,
                                     const std::function<std::string(const base::Error&)>& errorText) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PhoneNotResponding>) return "PhoneNotResponding";
        if constexpr (std::is_same_v<E, events::PhoneRespondingAgain>) return "PhoneRespondingAgain";
        if constexpr (std::is_same_v<E, events::NoDataReceived>) return "NoDataReceived";
        if constexpr (std::is_same_v<E, events::PingFailed>) {
          return fmt::format("PingFailed({}, {})", e.ErrorCount, errorText(e.Error));
        }
        return {};
      },
      event);
}

// The same, with a failed ping's error text as it is.
inline std::string LivenessEventName(const events::Event& event) {
  return LivenessEventName(event, [](const base::Error& e) { return e.message(); });
}

}  // namespace quolink::testing
