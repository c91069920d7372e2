// The HTTP engine under the client: requests, streamed responses and the two connection pools.
//
// Nothing outside http_transport.cpp sees libcurl; swapping the engine touches that one file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quolink {

// Header fields in the order they were set; names compare without regard to case, as on the wire.
class HTTPHeaders {
 public:
  // Replaces every earlier field of that name, keeping the position of the first one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  // Room for this many fields in all, so that a request's headers set one by one grow the list once.
  void Reserve(std::size_t fields);
  void Del(std::string_view name);
  // The first value of that name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Settings of one HTTP client. Unset members mean "no limit" or "direct connection".
struct HTTPSettings {
  std::optional<std::chrono::milliseconds> DialTimeout;
  std::string Proxy;
  // Limit on a whole request, reading the body included.
  std::optional<std::chrono::milliseconds> Timeout;
  std::optional<std::chrono::milliseconds> TLSHandshakeTimeout;
  std::optional<std::chrono::milliseconds> ResponseHeaderTimeout;
  std::optional<std::chrono::milliseconds> IdleConnTimeout;
  bool InsecureSkipVerify = false;
  bool DisableHTTP2 = false;
};

// The most a body read whole (ReadAll) may hold: far above any answer the service gives, low enough
// that a peer cannot make the client buffer without end. Streamed reads have no total limit.
inline constexpr std::size_t kMaxWholeBody = std::size_t{64} << 20;

struct HTTPRequest {
  std::string Method = "POST";
  std::string URL;
  HTTPHeaders Header;
  std::string Body;
  // The body is handed out exactly as received: the engine never undoes a content encoding, whatever
  // "accept-encoding" the headers carry (media requests send that header as a literal).
  bool RawContent = false;
  // When not 0, receiving pauses while this many body bytes wait unread, so a large body streams
  // through a bounded buffer instead of piling up ahead of its reader. ReadAll lifts the bound.
  std::size_t MaxBufferedBody = 0;
  // ReadAll fails once the body grows past this many bytes.
  std::size_t MaxWholeBody = kMaxWholeBody;
};

// Polled by the transport while it waits on the network: returns an error once the request must stop.
// May be empty. A token (the other form of Do) is preferred: it wakes the transport at once instead
// of being looked at every few milliseconds.
using CancelCheck = std::function<base::Status()>;

class BodyStream;

// A response whose body may still be arriving. The body is closed when the last reference goes away,
// so it is closed on every path; Close() releases the connection earlier.
struct HTTPResponse {
  int StatusCode = 0;
  std::string URL;
  HTTPHeaders Header;
  std::shared_ptr<BodyStream> Body;
};

// The streamed body of one response. Used by one task at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to dst.size() bytes; 0 means the body has ended. Blocks until data, the end, an error
  // or cancellation of the request's token.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> dst) = 0;
  // Reads what is left of the body.
  virtual base::Result<std::string> ReadAll() = 0;
  // Stops the transfer if it still runs and gives the connection back to its pool. Idempotent.
  virtual void Close() = 0;
};

// One HTTP client with its own pool of keep-alive connections; safe for concurrent use.
class HTTPClient {
 public:
  explicit HTTPClient(HTTPSettings settings);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and returns once the response headers have arrived; the body streams on
  // through the returned response. Transport failures and cancellation are errors; any HTTP status
  // is a response.
  // The request, and the body's reads, stop as soon as `ctx` is done (cancelled or past its
  // deadline), with an error that wraps the token's error.
  base::Result<HTTPResponse> Do(HTTPRequest request, const base::Context& ctx) const;
  base::Result<HTTPResponse> Do(HTTPRequest request, CancelCheck cancelled) const;

  // Closes the connections that no request is using.
  void CloseIdleConnections() const;

  const HTTPSettings& Settings() const { return settings_; }

  struct Pool;

 private:
  HTTPSettings settings_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace quolink
