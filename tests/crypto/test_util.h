// Small helpers shared by the crypto tests: hex fixtures and in-memory byte streams.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "crypto/stream.h"

namespace cryptotest {

inline base::Bytes Hex(std::string_view hex) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline base::Bytes Pattern(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// A body in memory, handed out at most `max_read` bytes per call; optionally fails once `fail_at`
// bytes have been read.
class MemorySource : public quolink::crypto::ByteSource {
 public:
  explicit MemorySource(base::Bytes data, std::size_t max_read = SIZE_MAX, bool* closed = nullptr)
      : data_(std::move(data)), max_read_(max_read), closed_(closed) {}

  std::optional<std::size_t> fail_at;
  base::Error read_error = base::Error::New("connection reset");

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    if (fail_at && pos_ >= *fail_at) return base::Fail(read_error);
    std::size_t n = std::min({dst.size(), data_.size() - pos_, max_read_});
    if (fail_at) n = std::min(n, *fail_at - pos_);
    if (n > 0) std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Close() override {
    if (closed_ != nullptr) *closed_ = true;
    return base::Ok();
  }

 private:
  base::Bytes data_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
  bool* closed_;
};

// Collects what is written; can be told to take fewer bytes than given, or to fail, after `limit` bytes.
class VectorSink : public quolink::crypto::ByteSink {
 public:
  enum class Mode { kAll, kShortAfterLimit, kFailAfterLimit };
  explicit VectorSink(Mode mode = Mode::kAll, std::size_t limit = SIZE_MAX) : mode_(mode), limit_(limit) {}

  base::Bytes data;

  base::Result<std::size_t> Write(std::span<const std::uint8_t> chunk) override {
    std::size_t room = limit_ - std::min(limit_, data.size());
    if (mode_ == Mode::kFailAfterLimit && chunk.size() > room) return base::Fail(base::Error::New("disk full"));
    std::size_t n = mode_ == Mode::kShortAfterLimit ? std::min(room, chunk.size()) : chunk.size();
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  Mode mode_;
  std::size_t limit_;
};

}  // namespace cryptotest
