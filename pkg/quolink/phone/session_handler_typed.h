// typedResponse: checks that a phone answer carries the record type the caller expects.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/result.h"
#include "quolink/incoming/incoming_message.h"

namespace quolink {

template <class T>
base::Result<T> typedResponse(base::Result<IncomingRPCMessage> answer) {
  if (!answer) return base::Fail(answer.error());
  const auto& record = answer->DecryptedMessage;
  if (record && record->GetDescriptor() == T::descriptor()) return static_cast<const T&>(*record);
  const std::string got = record ? std::string(record->GetDescriptor()->full_name()) : "<nil>";
  return base::Fail(
      base::Error::New(fmt::format("unexpected response type {} for {}, expected {}", got, answer->Wire.responseid(),
                                   std::string(T::descriptor()->full_name()))));
}

}  // namespace quolink
