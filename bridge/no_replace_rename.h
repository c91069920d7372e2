// Giving a finished file its name without ever replacing a file that already has that name.
#pragma once

namespace bridge {

// Renames `from` to `to`, both names in the directory `dirfd`. Returns 0, or an errno: EEXIST when
// `to` exists (the existing file is left as it was).
int RenameNoReplace(int dirfd, const char* from, const char* to);

// The portable form: a hard link under the new name (which never replaces one), then the old name
// removed. Fails where the file system has no hard links.
int LinkThenUnlink(int dirfd, const char* from, const char* to);

}  // namespace bridge
