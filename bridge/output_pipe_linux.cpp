// Linux only: F_SETPIPE_SZ, which an unprivileged program may raise up to fs.pipe-max-size.
#include <fcntl.h>
#include <sys/stat.h>

#include "bridge/output_pipe.h"

namespace bridge {

void WidenOutputPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  constexpr int kWanted = 1 << 20;
  if (::fcntl(fd, F_GETPIPE_SZ) >= kWanted) return;
  // Refused past the system's limit or the user's pipe quota: the pipe keeps the size it has.
  (void)::fcntl(fd, F_SETPIPE_SZ, kWanted);
}

}  // namespace bridge
