// The reader loop.
#include "bridge/reader.h"

#include <utility>
#include <vector>

#include "base/utf8.h"
#include "bridge/line_reader.h"

namespace bridge {

namespace {
// Commands decoded from what one read brought are handed over together, at most this many at once.
constexpr std::size_t kMaxBatch = 64;
}  // namespace

void runReader(int fd, Bridge& bridge) {
  LineReader lines(fd);
  std::vector<InCmd> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    bridge.enqueueBatch(batch);
  };
  while (auto raw = lines.Next()) {
    std::string_view line = base::TrimSpace(*raw);
    if (!line.empty()) {
      // Each command is decoded into a record of its own, made in place in the batch.
      if (auto st = DecodeInCmd(line, batch.emplace_back()); !st) {
        batch.pop_back();
        // Commands read before this line are handed over before its error is written.
        flush();
        bridge.emit({{"event", "error"}, {"message", "invalid json: " + st.error().message()}});
      }
    }
    // Before a read that may wait, and whenever the batch is full.
    if (batch.size() >= kMaxBatch || !lines.Ready()) flush();
  }
  flush();
}

}  // namespace bridge
