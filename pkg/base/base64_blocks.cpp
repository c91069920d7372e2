// Base64 block decoding, portable and vectorised.
//
// Hand-written: OpenSSL's block decoder accepts far more than we may (white space, padding in the
// middle, URL characters nowhere), so it needed a check pass of its own before it, and that byte-by-
// byte check cost more than the decoding. No library we may depend on decodes strictly and fast. The
// portable decoder checks and decodes with one table lookup per character, four characters at a time.
// On x86-64 with AVX2 (checked at run time), a vector decoder takes 32 characters per step: it looks
// both nibbles of each character up in two small tables whose entries share a bit exactly when the
// character is outside the alphabet, adds an offset chosen by the high nibble to get the 6-bit values,
// then packs four 6-bit values into three bytes with two multiply-adds and a byte shuffle. Every
// message payload of the receive stream passes through here, which is why it earns its own code.
#include "base/base64_blocks.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BRINDLEX_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace base::detail {
namespace {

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

const DecodeTable& TableFor(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStdTable : kURLTable;
}

std::uint8_t Lookup(const DecodeTable& table, char c) { return table[static_cast<std::uint8_t>(c)]; }

#ifdef BRINDLEX_BASE64_AVX2

// Per alphabet: the two check tables (indexed by low and high nibble; a shared bit marks a character
// outside the alphabet), the offset to add per high nibble, and the one character whose offset differs
// from the rest of its high nibble with the correction for it.
//
// High nibbles 0-1 and 8-15 are never valid (bit 0x10, set in every low-nibble entry). 2: only "+" and
// "/" (standard) or "-" (URL), bit 0x01. 3: digits, bit 0x02. 4 and 6: all but "@" and "`", bit 0x04.
// 5 and 7: "P"-"Z" and "p"-"z", plus "_" under 5 for URL, so URL gives 7 a bit of its own (0x20).
struct VectorAlphabet {
  std::array<std::int8_t, 16> lo;
  std::array<std::int8_t, 16> hi;
  std::array<std::int8_t, 16> offset;
  char special;
  std::int8_t correction;
};

constexpr VectorAlphabet kStdVector = {
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},
    // "+" 43 -> 62, digits 48 -> 52, "A" 65 -> 0, "a" 97 -> 26; "/" 47 -> 63 is 3 less than "+"'s offset.
    {0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0},
    '/',
    -3,
};

constexpr VectorAlphabet kURLVector = {
    {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x3B, 0x3B, 0x3A, 0x3B, 0x33},
    {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x20, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},
    // "-" 45 -> 62; "_" 95 -> 63 is 33 more than the offset of "P"-"Z".
    {0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0},
    '_',
    33,
};

__attribute__((target("avx2"))) __m256i Broadcast16(const std::array<std::int8_t, 16>& bytes) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data())));
}

__attribute__((target("avx2"))) std::size_t DecodeAVX2(const VectorAlphabet& alphabet, const char* text,
                                                       std::size_t end, std::uint8_t* out) {
  const __m256i lutLo = Broadcast16(alphabet.lo);
  const __m256i lutHi = Broadcast16(alphabet.hi);
  const __m256i lutOffset = Broadcast16(alphabet.offset);
  const __m256i special = _mm256_set1_epi8(alphabet.special);
  const __m256i correction = _mm256_set1_epi8(alphabet.correction);
  // Keeps a nibble and clears bit 7, which would make the table lookup answer 0 instead of looking.
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pairs = _mm256_set1_epi32(0x01400140);  // a * 64 + b, c * 64 + d
  const __m256i quads = _mm256_set1_epi32(0x00011000);  // ab * 4096 + cd
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  for (; end - done >= 32; done += 32, out += 24) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + done));
    const __m256i lo = _mm256_and_si256(chars, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(chars, 4), nibble);
    const __m256i check = _mm256_and_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi));
    if (_mm256_testz_si256(check, check) == 0) break;
    __m256i offset = _mm256_shuffle_epi8(lutOffset, hi);
    offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpeq_epi8(chars, special), correction));
    const __m256i values = _mm256_add_epi8(chars, offset);
    const __m256i words = _mm256_maddubs_epi16(values, pairs);
    const __m256i triples = _mm256_madd_epi16(words, quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(triples, order), pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

bool DetectAVX2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#endif

}  // namespace

bool HasVectorDecoder() {
#ifdef BRINDLEX_BASE64_AVX2
  static const bool has = DetectAVX2();
  return has;
#else
  return false;
#endif
}

std::size_t DecodeBlocksPortable(Base64Alphabet alphabet, std::string_view text, std::size_t end, std::uint8_t* out) {
  const DecodeTable& table = TableFor(alphabet);
  const char* p = text.data();
  for (std::size_t i = 0; i < end; i += 4, out += 3) {
    const std::uint32_t a = Lookup(table, p[i]);
    const std::uint32_t b = Lookup(table, p[i + 1]);
    const std::uint32_t c = Lookup(table, p[i + 2]);
    const std::uint32_t d = Lookup(table, p[i + 3]);
    if (((a | b | c | d) & 0x80) != 0) {
      for (std::size_t k = i;; ++k) {
        if (Lookup(table, p[k]) == kInvalid) return k;
      }
    }
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  return kNoBadByte;
}

std::size_t DecodeBlocksVector(Base64Alphabet alphabet, std::string_view text, std::size_t end, std::uint8_t* out) {
#ifdef BRINDLEX_BASE64_AVX2
  if (!HasVectorDecoder()) return 0;
  return DecodeAVX2(alphabet == Base64Alphabet::kStandard ? kStdVector : kURLVector, text.data(), end, out);
#else
  (void)alphabet;
  (void)text;
  (void)end;
  (void)out;
  return 0;
#endif
}

std::size_t DecodeBlocks(Base64Alphabet alphabet, std::string_view text, std::size_t end, std::uint8_t* out) {
  // The portable decoder finishes what the vector one left, and names the bad byte if there is one.
  const std::size_t done = DecodeBlocksVector(alphabet, text, end, out);
  const std::size_t bad = DecodeBlocksPortable(alphabet, text.substr(done), end - done, out + done / 4 * 3);
  return bad == kNoBadByte ? bad : done + bad;
}

}  // namespace base::detail
