// The client's stop token: what Disconnect cancels so that every wait, request and attempt of the
// client's parts ends and their tasks can be joined.
#pragma once

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace quolink {

// Hands out the client's current stop token. Parts tie their requests and waits to it.
class StopTokenSource {
 public:
  virtual ~StopTokenSource() = default;
  // The token the next stop cancels; a fresh one when first asked for after a stop.
  virtual base::Context stopToken() = 0;
};

class StopSwitch final : public StopTokenSource {
 public:
  explicit StopSwitch(base::Clock& clock) : clock_(clock) {}

  base::Context stopToken() override;
  // Cancels the current token, if one was handed out. The token stays cancelled until reset.
  void stop();
  // Forgets the cancelled token; the next stopToken makes a new one.
  void reset();

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
};

}  // namespace quolink
