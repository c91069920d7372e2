// Base64: encoding on OpenSSL's block encoder, strict decoding by our own block decoders.
#include "base/base64.h"

#include <algorithm>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/base64_blocks.h"

namespace base {
namespace {

using detail::Base64Alphabet;
using detail::kNoBadByte;

// Decodes a final group of 2 or 3 characters (the rest of the block being padding or absent) into
// out, 1 or 2 bytes; bits beyond the last whole byte are ignored. The group is completed with "A"
// (zero bits) to make one whole block. Returns the index of the first bad character, or kNoBadByte.
std::size_t DecodeTail(Base64Alphabet alphabet, std::string_view text, std::size_t at, std::size_t count,
                       std::uint8_t* out) {
  char block[4] = {'A', 'A', 'A', 'A'};
  text.copy(block, count, at);
  std::uint8_t bytes[3];
  const std::size_t bad = detail::DecodeBlocksPortable(alphabet, std::string_view(block, 4), 4, bytes);
  if (bad != kNoBadByte) return at + bad;
  std::copy_n(bytes, count - 1, out);
  return kNoBadByte;
}

Error IllegalAt(std::size_t index) { return Error::New(fmt::format("illegal base64 data at input byte {}", index)); }

// Strict padded standard decoding into `out` (resized to fit). See Base64Decode for the rules.
template <class Out>
Status DecodeStd(std::string_view text, Out& out) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return Fail(IllegalAt(n / 4 * 4));
  if (n == 0) {
    out.clear();
    return Ok();
  }
  // Padding may only be the last one or two characters: "xx==" or "xxx=".
  std::size_t padding = 0;
  if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;
  const std::size_t whole = padding == 0 ? n : n - 4;
  out.resize(n / 4 * 3 - padding);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t bad = detail::DecodeBlocks(Base64Alphabet::kStandard, text, whole, dst);
  if (bad == kNoBadByte && padding > 0) {
    bad = DecodeTail(Base64Alphabet::kStandard, text, whole, 4 - padding, dst + whole / 4 * 3);
  }
  if (bad != kNoBadByte) {
    out.clear();
    return Fail(IllegalAt(bad));
  }
  return Ok();
}

// Strict unpadded URL-safe decoding into `out`. See Base64URLDecode for the rules.
template <class Out>
Status DecodeURL(std::string_view text, Out& out) {
  const std::size_t n = text.size();
  if (n % 4 == 1) return Fail(IllegalAt(n - 1));
  const std::size_t rest = n % 4;
  const std::size_t whole = n - rest;
  out.resize(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t bad = detail::DecodeBlocks(Base64Alphabet::kURL, text, whole, dst);
  if (bad == kNoBadByte && rest > 0) bad = DecodeTail(Base64Alphabet::kURL, text, whole, rest, dst + whole / 4 * 3);
  if (bad != kNoBadByte) {
    out.clear();
    return Fail(IllegalAt(bad));
  }
  return Ok();
}

std::string EncodeStd(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  if (size == 0) return out;
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) { return EncodeStd(data.data(), data.size()); }

void Base64AppendTo(std::string& out, std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock counts in int: longer inputs go in pieces of whole 3-byte groups.
  constexpr std::size_t kPiece = std::size_t{3} << 28;
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kPiece));
    const std::size_t at = out.size();
    out.resize(at + 4 * ((piece.size() + 2) / 3));
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), piece.data(),
                                        static_cast<int>(piece.size()));
    out.resize(at + static_cast<std::size_t>(written));
    data = data.subspan(piece.size());
  }
}

std::string Base64Encode(std::string_view data) {
  return EncodeStd(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  if (auto st = DecodeStd(text, out); !st) return Fail(std::move(st.error()));
  return out;
}

Status Base64DecodeTo(std::string_view text, std::string& out) { return DecodeStd(text, out); }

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
  Bytes out;
  if (auto st = DecodeURL(text, out); !st) return Fail(std::move(st.error()));
  return out;
}

}  // namespace base
