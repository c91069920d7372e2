// Fuzzes the media stream reader with a fixed key: whatever the body, it must fail cleanly or yield
// plaintext no longer than the body, identically through Read and WriteTo.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/aesgcmstream.h"

namespace {

using quolink::crypto::AESGCMDecryptStream;

// Hands the body out in pieces whose sizes come from the body itself, to vary the refill paths.
class FuzzSource : public quolink::crypto::ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    std::size_t left = size_ - pos_;
    std::size_t step = left == 0 ? 0 : 1 + (data_[pos_] % 97) * 37;
    std::size_t n = std::min({dst.size(), left, step});
    if (n > 0) std::memcpy(dst.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class CountingSink : public quolink::crypto::ByteSink {
 public:
  std::uint64_t total = 0;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    total += data.size();
    return data.size();
  }
};

std::shared_ptr<const quolink::crypto::AESGCMHelper> Helper() {
  static const auto helper = [] {
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    return *quolink::crypto::NewAESGCMHelper(key);
  }();
  return helper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AESGCMDecryptStream by_write(Helper(), std::make_unique<FuzzSource>(data, size));
  CountingSink sink;
  auto written = by_write.WriteTo(sink);
  if (written && *written > size) std::abort();

  AESGCMDecryptStream by_read(Helper(), std::make_unique<FuzzSource>(data, size));
  std::uint8_t buf[300];
  std::uint64_t total = 0;
  base::Result<std::size_t> r;
  while ((r = by_read.Read(buf)) && *r > 0) total += *r;
  // Both paths see the same body, so they must agree on success and on how much came out.
  if (r.has_value() != written.has_value()) std::abort();
  if (written && total != *written) std::abort();
  if (!r && by_read.Read(buf).has_value()) std::abort();  // failures are final
  (void)by_read.Close();
  return 0;
}
