// The shared buffer of SecretBytes and its wiping.
#include "base/secret_bytes.h"

#include <openssl/crypto.h>

namespace base {

SecretBytes::Buffer::~Buffer() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes) {
  if (!bytes.empty()) buf_ = std::make_shared<const Buffer>(std::move(bytes));
  // A vector moved from keeps no storage; clear it anyway so the caller never sees the bytes twice.
  bytes.clear();
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

std::span<const std::uint8_t> SecretBytes::Span() const {
  if (!buf_) return {};
  return std::span<const std::uint8_t>(buf_->bytes);
}

std::string_view SecretBytes::View() const {
  if (!buf_) return {};
  return std::string_view(reinterpret_cast<const char*>(buf_->bytes.data()), buf_->bytes.size());
}

void Cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size() != b.size()) return false;
  if (a.buf_ == b.buf_ || a.empty()) return true;
  return CRYPTO_memcmp(a.Span().data(), b.Span().data(), a.size()) == 0;
}

}  // namespace base
