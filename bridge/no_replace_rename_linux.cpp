// Linux only: the no-replace rename through renameat2(RENAME_NOREPLACE), one atomic step; file
// systems without the flag fall back on the portable link and unlink.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "bridge/no_replace_rename.h"

namespace bridge {

int RenameNoReplace(int dirfd, const char* from, const char* to) {
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return LinkThenUnlink(dirfd, from, to);
  return err;
}

}  // namespace bridge
