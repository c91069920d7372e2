// The "media" event line of a download, built while the file is decrypted: each opened chunk is
// base64-encoded straight into the line, so the file is never held as plain bytes and the text needs
// no pass of its own once the last chunk has verified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/stream.h"

namespace bridge {

class MediaLineSink final : public quolink::crypto::ByteSink {
 public:
  // Room is reserved for the text of `limit` bytes (address space only: pages count once written).
  explicit MediaLineSink(std::size_t limit);

  // Writes past `limit` bytes fail, and OverLimit() then says so.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  bool OverLimit() const { return overLimit_; }

  // The whole line, {"event":"media","imageB64":"…","partId":…} and its "\n", as emit would write it
  // (keys in byte order). partIdJSON is the id as a JSON string.
  std::string Finish(std::string_view partIdJSON);

 private:
  std::string line_;
  std::size_t limit_;
  std::size_t size_ = 0;
  std::array<std::uint8_t, 3> carry_{};  // bytes short of a whole 3-byte group, encoded with the next ones
  std::size_t carried_ = 0;
  bool overLimit_ = false;
};

}  // namespace bridge
