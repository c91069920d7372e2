// Files that must survive a crash or a power loss whole: written beside, flushed, renamed into place.
#pragma once

#include <sys/types.h>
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

// Reads the whole file.
[[nodiscard]] base::Result<std::string> ReadWholeFile(const std::string& path);

// Creates `dir` and its missing parents with `mode`.
[[nodiscard]] base::Status MakeDirs(const std::string& dir, mode_t mode);

// Creates or truncates `path` with `mode`, writes `data`, and flushes it to the disk before closing.
[[nodiscard]] base::Status WriteAndSync(const std::string& path, std::string_view data, mode_t mode);

// Flushes a directory's entries (a rename into it) to the disk.
[[nodiscard]] base::Status SyncDir(const std::string& dir);

// The directory part of a path: "." for a bare file name, "/" for a file at the root.
std::string DirOf(const std::string& path);

}  // namespace bridge
