// Base64 on OpenSSL's block codec; the strict input checks OpenSSL does not make are done here first.
#include "base/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace base {
namespace {

bool IsStdAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string EncodeStd(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size == 0) return out;
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Decodes padded standard text that has already been checked character by character.
Result<Bytes> DecodeCheckedStd(std::string_view text, std::size_t padding) {
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::New("illegal base64 data"));
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) { return EncodeStd(data.data(), data.size()); }

std::string Base64Encode(std::string_view data) {
  return EncodeStd(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4)));
  }
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may only be the last one or two characters.
      bool last_two = i + 2 >= text.size();
      if (!last_two || (i + 1 < text.size() && text[i + 1] != '=')) {
        return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i)));
      }
      ++padding;
    } else if (!IsStdAlphabet(c) || padding > 0) {
      return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i)));
    }
  }
  return DecodeCheckedStd(text, padding);
}

std::string Base64URLEncode(std::span<const std::uint8_t> data) {
  std::string out = EncodeStd(data.data(), data.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<Bytes> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) {
    return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", text.size() - 1)));
  }
  std::string std_text(text);
  for (std::size_t i = 0; i < std_text.size(); ++i) {
    char& c = std_text[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || !IsStdAlphabet(c)) {
      return Fail(Error::New(fmt::format("illegal base64 data at input byte {}", i)));
    }
  }
  std::size_t padding = (4 - std_text.size() % 4) % 4;
  std_text.append(padding, '=');
  return DecodeCheckedStd(std_text, padding);
}

}  // namespace base
