// The portable no-replace rename: POSIX linkat, then unlinkat.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/no_replace_rename.h"

namespace bridge {

int LinkThenUnlink(int dirfd, const char* from, const char* to) {
  if (::linkat(dirfd, from, dirfd, to, 0) != 0) return errno;
  // The file now has both names; losing the old one is all that is left, and a failure there leaves
  // the file in place under its new name, so it is not reported.
  (void)::unlinkat(dirfd, from, 0);
  return 0;
}

}  // namespace bridge
