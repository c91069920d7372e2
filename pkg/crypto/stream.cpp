// ReadFull over a ByteSource.
#include "crypto/stream.h"

namespace quolink::crypto {

base::Status ReadFull(ByteSource& source, std::span<std::uint8_t> dst) {
  std::size_t filled = 0;
  while (filled < dst.size()) {
    auto n = source.Read(dst.subspan(filled));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(filled == 0 ? ErrEndOfStream : ErrUnexpectedEndOfStream);
    filled += *n;
  }
  return base::Ok();
}

}  // namespace quolink::crypto
