// The no-replace rename where the system offers no rename flag of its own: the portable link and unlink.
#include "bridge/no_replace_rename.h"

namespace bridge {

int RenameNoReplace(int dirfd, const char* from, const char* to) { return LinkThenUnlink(dirfd, from, to); }

}  // namespace bridge
