// Fuzzes base64 decoding: the vector and the portable block decoders must agree on every text, byte for
// byte and on where the first bad character is, and the whole decoders must fail cleanly or give bytes
// that decode the same again once encoded. Each input is used as it is and as two texts mostly of one
// alphabet's characters each (see MostlyAlphabet), since random bytes seldom make a run of 32 characters that the
// vector decoder would take.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/base64_blocks.h"

namespace {

using base::detail::Base64Alphabet;

void CheckBlocks(Base64Alphabet alphabet, std::string_view text) {
  const std::size_t end = text.size() / 4 * 4;
  std::vector<std::uint8_t> portable(end / 4 * 3, 0);
  std::vector<std::uint8_t> both(end / 4 * 3, 0);
  const std::size_t expected = base::detail::DecodeBlocksPortable(alphabet, text, end, portable.data());
  const std::size_t got = base::detail::DecodeBlocks(alphabet, text, end, both.data());
  if (got != expected) std::abort();
  // On a bad character the bytes before its block are decoded alike; after it they are unspecified.
  const std::size_t valid = expected == base::detail::kNoBadByte ? portable.size() : expected / 4 * 3;
  for (std::size_t i = 0; i < valid; ++i) {
    if (portable[i] != both[i]) std::abort();
  }
  // A text without a bad character is the vector decoder's to the last whole run: one that turned a good
  // character away would still give the right bytes, through the portable decoder, and go unnoticed.
  if (expected == base::detail::kNoBadByte && base::detail::HasVectorDecoder()) {
    if (base::detail::DecodeBlocksVector(alphabet, text, end, both.data()) != end / 32 * 32) std::abort();
  }
}

void CheckText(std::string_view text) {
  CheckBlocks(Base64Alphabet::kStandard, text);
  CheckBlocks(Base64Alphabet::kURL, text);
  if (auto decoded = base::Base64Decode(text)) {
    // Decoding then encoding gives the text back, but for low bits of the last character that no byte
    // holds; decoding that text again gives the same bytes.
    auto again = base::Base64Decode(base::Base64Encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  if (auto decoded = base::Base64URLDecode(text)) {
    auto again = base::Base64URLDecode(base::Base64URLEncode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
}

// A text of `alphabet`'s characters, one per input byte, but for one byte in sixteen, which picks a
// character that is bad in one alphabet or both.
std::string MostlyAlphabet(const std::uint8_t* data, std::size_t size, Base64Alphabet alphabet) {
  static constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static constexpr std::string_view kOdd("=!\n -_+/\x80\xff.\0:@[`{", 16);
  const std::string_view chars = alphabet == Base64Alphabet::kStandard ? kStandard : kURL;
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    text.push_back((b & 0xF0) == 0xF0 ? kOdd[b & 0x0F] : chars[b % 64]);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckText(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckText(MostlyAlphabet(data, size, Base64Alphabet::kStandard));
  CheckText(MostlyAlphabet(data, size, Base64Alphabet::kURL));
  return 0;
}
