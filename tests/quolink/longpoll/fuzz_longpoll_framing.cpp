// Fuzz target: the frame scanner gives the same pieces for any chunking of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quolink/longpoll/longpoll_framing.h"

namespace {

using quolink::LongPollFraming;

struct Out {
  int kind;
  std::string bytes;
  bool operator==(const Out&) const = default;
};

std::vector<Out> Scan(std::string_view body, const std::vector<std::size_t>& sizes) {
  LongPollFraming framing;
  std::vector<Out> out;
  std::size_t at = 0;
  std::size_t next_size = 0;
  while (at < body.size()) {
    std::size_t n = sizes.empty() ? body.size() : sizes[next_size++ % sizes.size()];
    if (n > body.size() - at) n = body.size() - at;
    framing.Feed(body.substr(at, n));
    at += n;
    while (auto piece = framing.Next()) {
      const auto kind = static_cast<int>(piece->kind);
      // Frames are bracketed, and only Finish() reports an unfinished frame.
      if (piece->kind == LongPollFraming::Piece::Kind::kFrame &&
          (piece->bytes.size() < 2 || (piece->bytes.front() != '[' && piece->bytes.front() != '{'))) {
        std::abort();
      }
      if (piece->kind == LongPollFraming::Piece::Kind::kIncomplete) std::abort();
      out.push_back({kind, std::string(piece->bytes)});
    }
  }
  if (auto rest = framing.Finish()) out.push_back({static_cast<int>(rest->kind), std::string(rest->bytes)});
  return out;
}

}  // namespace

// The first bytes choose the read sizes (1 to 16 each); the rest is the body after the opening.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(1 + data[1 + i] % 16);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  const auto whole = Scan(body, {});
  if (Scan(body, sizes) != whole) std::abort();
  if (Scan(body, {1}) != whole) std::abort();
  return 0;
}
