// Keeps a logger's lines so that liveness tests can wait for a message to appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/logger.h"

namespace quolink::testing {

class LogSink : public base::LogWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard guard(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  std::size_t Count(std::string_view message) {
    std::lock_guard guard(mu_);
    return CountLocked(message);
  }
  // Waits in real time (a safety net, not a way to let time pass) until `message` was logged n times.
  bool WaitCount(std::string_view message, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(message) >= n; });
  }
  std::string All() {
    std::lock_guard guard(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::size_t CountLocked(std::string_view message) {
    std::string needle = fmt::format("\"message\":\"{}\"", message);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quolink::testing
