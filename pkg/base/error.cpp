// Construction and chain walking of base::Error.
#include "base/error.h"

namespace base {

// Builds the nodes behind errors and links them into cause chains. Each factory allocates a new
// node, and identity is the node's address, so a wrapping error differs from its cause, which Is
// still finds by following the links.
Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  // The text must be complete before this line moves cause away.
  return WrapWithMessage(std::move(message), std::move(cause));
}

Error Error::WrapWithMessage(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::make_shared<Error>(std::move(cause));
  return Error(std::move(node));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
    if (e->node_->record_is != nullptr && e->node_->record_is(e->node_->record.get(), target)) return true;
  }
  return false;
}

}  // namespace base
