// SecretBytes: key material and tokens that live as long as a session.
//
// One immutable buffer is shared by every copy, so the parts that hold a key or a token hold the same
// bytes instead of spreading copies over the heap; the buffer is wiped (OPENSSL_cleanse) when the last
// holder lets go. A moved-from value is empty. There is no operator<< and no implicit conversion to
// text or to a span: reading the bytes is always an explicit Span() or View(), so a secret does not
// slip into a log field or an error text by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the vector's storage without copying it; the bytes are wiped with the buffer.
  // Implicit, so a freshly made key can be assigned as it is; nothing leaves a secret this way.
  SecretBytes(std::vector<std::uint8_t>&& bytes);
  // Copies; the caller still owns (and should wipe) its own bytes.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes);

  SecretBytes(const SecretBytes&) = default;                 // shares the buffer
  SecretBytes& operator=(const SecretBytes&) = default;      // shares; the old buffer is wiped if it was the last
  SecretBytes(SecretBytes&&) noexcept = default;             // leaves the other empty
  SecretBytes& operator=(SecretBytes&&) noexcept = default;  // leaves the other empty
  ~SecretBytes() = default;

  bool empty() const { return size() == 0; }
  std::size_t size() const { return buf_ ? buf_->bytes.size() : 0; }
  std::span<const std::uint8_t> Span() const;
  std::string_view View() const;

  // The same bytes, compared in time that depends on the length only.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  struct Buffer {
    explicit Buffer(std::vector<std::uint8_t>&& b) : bytes(std::move(b)) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<const Buffer> buf_;
};

// Wipes the characters of `text` and leaves it empty: for the short-lived copies a secret passes
// through on its way into SecretBytes.
void Cleanse(std::string& text);

}  // namespace base
