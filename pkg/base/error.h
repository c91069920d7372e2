// The one error type of the code base: a message, an optional wrapped cause and an identity.
//
// Identity comes in two forms, both tested through the whole wrap chain:
//   - distinct error values (`inline const Error ErrNilClient = Error::New("client is nil")`), found
//     with `err.Is(ErrNilClient)`: copies of an Error share its identity, a new Error never does;
//   - record types (`struct HTTPError { ...; std::string message() const; }`), made with
//     `Error::FromRecord(rec)` and found with `err.As<HTTPError>()`.
// A record type may also define `bool Is(const base::Error& target) const` to match errors other than
// its own identity (the way a service error matches every error with the same code and text).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace base {

class Error {
 public:
  // A fresh error with its own identity.
  static Error New(std::string message);

  // Adds context: the message becomes "<context>: <cause message>" and the cause stays attached,
  // as in "failed to refresh auth token: <cause>".
  static Error Wrap(std::string_view context, Error cause);

  // Like Wrap, but the caller supplies the whole message (for texts where the cause is not at the
  // end, such as "send_text: phone rejected message (%s)").
  static Error WrapWithMessage(std::string message, Error cause);

  // An error whose identity is the record type R. R needs `std::string message() const`; when R
  // also has `bool Is(const Error&) const`, Is() consults it. `cause` is what the record unwraps to.
  template <class R>
  static Error FromRecord(R record, const Error* cause = nullptr);

  const std::string& message() const { return node_->message; }

  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps is `target` (same identity), or when a record in
  // the chain says it matches `target`.
  bool Is(const Error& target) const;

  // The first record of type R in the chain, or nullptr. The pointer lives as long as this error.
  template <class R>
  const R* As() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<Error> cause;
    std::shared_ptr<const void> record;
    std::type_index record_type = typeid(void);
    bool (*record_is)(const void* record, const Error& target) = nullptr;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class R>
Error Error::FromRecord(R record, const Error* cause) {
  auto node = std::make_shared<Node>();
  auto stored = std::make_shared<const R>(std::move(record));
  node->message = stored->message();
  if (cause != nullptr) node->cause = std::make_shared<Error>(*cause);
  node->record_type = typeid(R);
  if constexpr (requires(const R& r, const Error& e) {
                  { r.Is(e) } -> std::convertible_to<bool>;
                }) {
    node->record_is = [](const void* rec, const Error& target) { return static_cast<const R*>(rec)->Is(target); };
  }
  node->record = std::move(stored);
  return Error(std::move(node));
}

template <class R>
const R* Error::As() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->record_type == typeid(R)) return static_cast<const R*>(e->node_->record.get());
  }
  return nullptr;
}

}  // namespace base
