// Files that must survive a crash or a power loss whole: written beside, flushed, renamed into place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace bridge {

// The failure of one file-system call on one path, with the system's error number.
struct PathError {
  std::string op;  // "open", "write", "rename", ...
  std::string path;
  int err = 0;  // errno
  std::string message() const;
  bool Is(const base::Error& target) const;
};

// What a PathError for a missing file (ENOENT) matches, so callers can tell a missing file from a bad one.
inline const base::Error ErrNotExist = base::Error::New("file does not exist");

base::Error MakePathError(std::string op, std::string path, int err);

// Opens `path` for reading without blocking (a FIFO or a device at the path cannot hold the caller)
// and checks what was opened, not what the path named a moment before: a regular file, or an error.
// With `followLinks` false a symbolic link at the path is refused (ELOOP). The descriptor is closed
// on exec; the caller closes it.
[[nodiscard]] base::Result<int> OpenRegularForRead(const std::string& path, bool followLinks, struct stat* info);

// Reads the rest of `fd` (named `path` in errors), refusing more than `maxBytes`.
[[nodiscard]] base::Result<std::string> ReadAtMost(int fd, const std::string& path, std::size_t maxBytes);

// A private file: a regular file owned by this user, not a link, at most `maxBytes`.
struct PrivateFile {
  std::string contents;
  // The permission bits it had when they allowed others in; they are 0600 now.
  std::optional<mode_t> tightenedFrom;
};
// Reads a private file. One owned by another user is refused; one that others may read or write is
// narrowed to 0600 first.
[[nodiscard]] base::Result<PrivateFile> ReadPrivateFile(const std::string& path, std::size_t maxBytes);

// A directory whose entries only their owners can replace: owned by this user or by root, and not
// writable by other users (world, or a group other than the user's own), unless its sticky bit is
// set. Anything else is refused, since another user could swap the files in it.
[[nodiscard]] base::Status CheckPrivateDir(const std::string& dir);

// Creates `dir` and its missing parents with `mode`.
[[nodiscard]] base::Status MakeDirs(const std::string& dir, mode_t mode);

// Creates `path` afresh with `mode` (never through a link, never into a file someone else left there),
// writes `data`, and flushes it to the disk before closing. A file already at `path` is unlinked first:
// in a directory CheckPrivateDir accepts it can only be one of ours, left by a crash.
[[nodiscard]] base::Status WriteFreshAndSync(const std::string& path, std::string_view data, mode_t mode);

// Flushes a directory's entries (a rename into it) to the disk.
[[nodiscard]] base::Status SyncDir(const std::string& dir);

// The directory part of a path: "." for a bare file name, "/" for a file at the root.
std::string DirOf(const std::string& path);

}  // namespace bridge
