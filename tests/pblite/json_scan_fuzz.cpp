// Fuzzes the hand-written JSON scanner against the JSON library: it may decline a text, but what it
// accepts the library must accept and read to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tape_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string disagreement = pblite_test::ScannerDisagreement(text);
  if (!disagreement.empty()) {
    std::fprintf(stderr, "%s\n", disagreement.c_str());
    std::abort();
  }
  return 0;
}
