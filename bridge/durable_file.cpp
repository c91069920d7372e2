// POSIX calls, because std::filesystem can neither fsync nor create a file with given permission bits.
#include "bridge/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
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

}  // namespace

// Reads until read returns 0, since one call may deliver less than asked. A signal that interrupts
// a read only repeats it.
base::Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(MakePathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(MakePathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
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

// Opening truncates the file, so a failure midway leaves it empty or partial. The mode applies
// only when the file is created.
base::Status WriteAndSync(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return base::Fail(MakePathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(MakePathError("write", path, errno));
    }
    // write may accept only part of the data, so the loop continues with the rest.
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
