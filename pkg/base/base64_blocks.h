// The block decoders behind strict base64 decoding: one portable, and one for x86-64 processors with
// AVX2 that checks and decodes 32 characters per step. Only base64.cpp and its tests use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::detail {

enum class Base64Alphabet { kStandard, kURL };

inline constexpr std::size_t kNoBadByte = static_cast<std::size_t>(-1);

// Decodes the whole blocks of four in text[0, end) into out (3 bytes per block; end a multiple of 4).
// Returns the index of the first character outside the alphabet, or kNoBadByte. Uses the vector
// decoder where the processor has it.
std::size_t DecodeBlocks(Base64Alphabet alphabet, std::string_view text, std::size_t end, std::uint8_t* out);

// The portable decoder alone, with the same contract.
std::size_t DecodeBlocksPortable(Base64Alphabet alphabet, std::string_view text, std::size_t end, std::uint8_t* out);

// The vector decoder alone: decodes runs of 32 characters from the start of text[0, end) and stops
// before the first run that holds a character outside the alphabet, or when fewer than 32 are left.
// Returns how many characters it decoded (a multiple of 32); the caller finishes the rest. Returns 0
// when the processor lacks AVX2.
std::size_t DecodeBlocksVector(Base64Alphabet alphabet, std::string_view text, std::size_t end, std::uint8_t* out);

// True when DecodeBlocksVector does the work on this processor.
bool HasVectorDecoder();

}  // namespace base::detail
