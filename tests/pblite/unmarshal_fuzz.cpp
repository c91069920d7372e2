// Fuzzes pblite reading of the two frame types the receive stream delivers, and checks that whatever
// reads once also writes and reads back to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quoproto/rpc.pb.h"

namespace {

template <class M>
void ReadWriteRead(std::string_view text) {
  M first;
  if (!pblite::Unmarshal(text, first)) return;
  // Once read, a message must write; numbers can lose precision on the first trip through doubles
  // (as the format intends), so the fixed point is checked from the second trip on.
  auto written = pblite::Marshal(first);
  if (!written) std::abort();
  M second;
  if (!pblite::Unmarshal(*written, second)) std::abort();
  auto again = pblite::Marshal(second);
  if (!again) std::abort();
  M third;
  if (!pblite::Unmarshal(*again, third)) std::abort();
  auto last = pblite::Marshal(third);
  if (!last || *last != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadWriteRead<rpc::LongPollingPayload>(text);
  ReadWriteRead<rpc::IncomingRPCMessage>(text);
  return 0;
}
