// POSIX calls, because std::filesystem can neither fsync nor create a file with given permission bits.
#include "bridge/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace bridge {

// Reads like "open /a/b: No such file or directory".
std::string PathError::message() const { return fmt::format("{} {}: {}", op, path, std::strerror(err)); }

// Lets callers test for a missing file with ErrNotExist instead of comparing errno values.
bool PathError::Is(const base::Error& target) const { return err == ENOENT && target == ErrNotExist; }

base::Error MakePathError(std::string op, std::string path, int err) {
  return base::Error::FromRecord(PathError{std::move(op), std::move(path), err});
}

namespace {

// Owns one descriptor, where a negative number means none. Copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that the caller sees the error; the destructor then has nothing to do.
  int release_close() {
    int rc = ::close(fd_);
    // Cleared even when close fails. A second close could hit a descriptor that another thread has
    // since opened under the same number.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

base::Error TooLarge(const std::string& path, std::size_t maxBytes) {
  return base::Error::New(fmt::format("{} is larger than {} bytes", path, maxBytes));
}

}  // namespace

base::Result<int> OpenRegularForRead(const std::string& path, bool followLinks, struct stat* info) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!followLinks) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::Fail(MakePathError("open", path, errno));
  if (::fstat(fd, info) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(MakePathError("stat", path, err));
  }
  if (!S_ISREG(info->st_mode)) {
    ::close(fd);
    return base::Fail(base::Error::New(fmt::format("{} is not a regular file", path)));
  }
  return fd;
}

base::Result<std::string> ReadAtMost(int fd, const std::string& path, std::size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the cap tells a file at the cap from one beyond it.
    const std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(MakePathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return base::Fail(TooLarge(path, maxBytes));
  }
  return out;
}

base::Result<PrivateFile> ReadPrivateFile(const std::string& path, std::size_t maxBytes) {
  struct stat st {};
  auto opened = OpenRegularForRead(path, /*followLinks=*/false, &st);
  if (!opened) return base::Fail(opened.error());
  Fd fd(*opened);
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error::New(fmt::format("{} is owned by another user (uid {})", path, st.st_uid)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return base::Fail(TooLarge(path, maxBytes));
  PrivateFile out;
  if ((st.st_mode & 0077) != 0) {
    // On the open descriptor: the file narrowed is the file read.
    if (::fchmod(fd.get(), 0600) != 0) return base::Fail(MakePathError("chmod", path, errno));
    out.tightenedFrom = st.st_mode & 07777;
  }
  auto contents = ReadAtMost(fd.get(), path, maxBytes);
  if (!contents) return base::Fail(contents.error());
  out.contents = std::move(*contents);
  return out;
}

base::Status CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(MakePathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(MakePathError("stat", dir, ENOTDIR));
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  // A group of which this user is the primary member is taken to be the user's own (the usual
  // one-user group of a 002 umask); any other group's members are other users.
  const bool othersWrite = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
  if (othersWrite && !sticky) {
    return base::Fail(base::Error::New(
        fmt::format("directory {} is writable by other users (mode {:o}): they could replace the files in it", dir,
                    st.st_mode & 07777)));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::Fail(base::Error::New(fmt::format(
        "directory {} belongs to another user (uid {}), who could replace the files in it", dir, st.st_uid)));
  }
  return base::Ok();
}

// Creates missing parents first: if only "/a" exists, "/a/b/c" makes "/a/b" and then "/a/b/c". The
// process umask can still narrow the mode.
base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(MakePathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st2 = MakeDirs(parent, mode); !st2) return st2;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(MakePathError("mkdir", dir, errno));
  return base::Ok();
}

base::Status WriteFreshAndSync(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the path, dangling or not.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::open(path.c_str(), flags, mode);
  if (raw < 0 && errno == EEXIST) {
    // unlink removes the entry itself, never what a link points to.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(MakePathError("unlink", path, errno));
    raw = ::open(path.c_str(), flags, mode);
  }
  if (raw < 0) return base::Fail(MakePathError("open", path, errno));
  Fd fd(raw);
  // The umask may have taken bits away; the file gets exactly `mode`, and never had more.
  if (::fchmod(fd.get(), mode) != 0) return base::Fail(MakePathError("chmod", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(MakePathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return base::Fail(MakePathError("sync", path, errno));
  if (fd.release_close() != 0) return base::Fail(MakePathError("close", path, errno));
  return base::Ok();
}

// Syncing a file does not make its directory entry durable, so a new or renamed file needs this as
// well.
base::Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(MakePathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return base::Fail(MakePathError("sync", dir, errno));
  return base::Ok();
}

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". MakeDirs ends its recursion on the first
// two results.
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace bridge
