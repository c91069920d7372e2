// Base64: encoding on OpenSSL's block encoder, strict decoding by table.
#include "base/base64.h"

#include <array>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace base {
namespace {

// Decoding is hand-written: OpenSSL's block decoder accepts far more than we may (white space, padding
// in the middle, URL characters nowhere), so it needed a check pass of its own before it, and that
// byte-by-byte check cost more than the decoding. Here one table lookup per character both checks and
// decodes, four characters at a time, straight into an output sized in advance.

constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable MakeTable(char c62, char c63) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<std::uint8_t>('A' + i)] = static_cast<std::uint8_t>(i);
    t[static_cast<std::uint8_t>('a' + i)] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<std::uint8_t>('0' + i)] = static_cast<std::uint8_t>(52 + i);
  t[static_cast<std::uint8_t>(c62)] = 62;
  t[static_cast<std::uint8_t>(c63)] = 63;
  return t;
}

constexpr DecodeTable kStdTable = MakeTable('+', '/');
constexpr DecodeTable kURLTable = MakeTable('-', '_');

constexpr std::size_t kNoError = static_cast<std::size_t>(-1);

std::uint8_t Lookup(const DecodeTable& table, char c) { return table[static_cast<std::uint8_t>(c)]; }

// The first character of text[from, to) outside the alphabet; only called once a block failed.
std::size_t FirstInvalid(const DecodeTable& table, std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (Lookup(table, text[i]) == kInvalid) return i;
  }
  return kNoError;
}

// Decodes the whole blocks of four in text[0, end) into out (3 bytes per block). Returns the index of
// the first character outside the alphabet, or kNoError.
std::size_t DecodeBlocks(const DecodeTable& table, std::string_view text, std::size_t end, std::uint8_t* out) {
  const char* p = text.data();
  for (std::size_t i = 0; i < end; i += 4, out += 3) {
    const std::uint32_t a = Lookup(table, p[i]);
    const std::uint32_t b = Lookup(table, p[i + 1]);
    const std::uint32_t c = Lookup(table, p[i + 2]);
    const std::uint32_t d = Lookup(table, p[i + 3]);
    if (((a | b | c | d) & 0x80) != 0) return FirstInvalid(table, text, i, i + 4);
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  return kNoError;
}

// Decodes a final group of 2 or 3 characters (the rest of the block being padding or absent) into
// out, 1 or 2 bytes; bits beyond the last whole byte are ignored. Returns the first invalid index.
std::size_t DecodeTail(const DecodeTable& table, std::string_view text, std::size_t at, std::size_t count,
                       std::uint8_t* out) {
  const std::size_t bad = FirstInvalid(table, text, at, at + count);
  if (bad != kNoError) return bad;
  const std::uint32_t a = Lookup(table, text[at]);
  const std::uint32_t b = Lookup(table, text[at + 1]);
  const std::uint32_t c = count == 3 ? Lookup(table, text[at + 2]) : 0;
  const std::uint32_t v = a << 18 | b << 12 | c << 6;
  out[0] = static_cast<std::uint8_t>(v >> 16);
  if (count == 3) out[1] = static_cast<std::uint8_t>(v >> 8);
  return kNoError;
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
  std::size_t bad = DecodeBlocks(kStdTable, text, whole, dst);
  if (bad == kNoError && padding > 0) bad = DecodeTail(kStdTable, text, whole, 4 - padding, dst + whole / 4 * 3);
  if (bad != kNoError) {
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
  std::size_t bad = DecodeBlocks(kURLTable, text, whole, dst);
  if (bad == kNoError && rest > 0) bad = DecodeTail(kURLTable, text, whole, rest, dst + whole / 4 * 3);
  if (bad != kNoError) {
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
