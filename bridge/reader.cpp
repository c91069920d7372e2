// The reader loop.
#include "bridge/reader.h"

#include "base/utf8.h"
#include "bridge/line_reader.h"

namespace bridge {

void runReader(int fd, Bridge& bridge) {
  LineReader lines(fd);
  while (auto raw = lines.Next()) {
    std::string_view line = base::TrimSpace(*raw);
    if (line.empty()) continue;
    InCmd cmd;
    if (auto st = DecodeInCmd(line, cmd); !st) {
      bridge.emit({{"event", "error"}, {"message", "invalid json: " + st.error().message()}});
      continue;
    }
    bridge.enqueue(std::move(cmd));
  }
}

}  // namespace bridge
