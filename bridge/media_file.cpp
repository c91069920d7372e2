// DownloadFile on POSIX calls: the directory is opened once and every later step names files
// relative to it, so the temporary file and the target stay in the same directory even if the
// path's directories are renamed meanwhile.
#include "bridge/media_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/uuid.h"
#include "bridge/durable_file.h"
#include "bridge/no_replace_rename.h"

namespace bridge {

namespace {

// Temporary names are fixed-length, so a long target name cannot push them past the name limit.
std::string TempName() {
  std::string id = base::UUID::NewRandom().String();
  std::erase(id, '-');
  return ".download-" + id.substr(0, 16) + ".part";
}

}  // namespace

base::Result<std::unique_ptr<DownloadFile>> DownloadFile::Create(const std::string& path, std::size_t limit) {
  if (path.empty() || path.front() != '/') return base::Fail(base::Error::New("path is not absolute"));
  const std::string name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return base::Fail(base::Error::New("path names no file"));
  const std::string dir = DirOf(path);
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return base::Fail(MakePathError("open", dir, errno));
  // Refused before anything is downloaded; Commit checks again, atomically.
  struct stat st {};
  int err = 0;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    err = EEXIST;
  } else if (errno != ENOENT) {
    err = errno;
  }
  if (err != 0) {
    ::close(dirfd);
    return base::Fail(MakePathError("create", path, err));
  }
  for (int attempt = 0;; ++attempt) {
    std::string temp = TempName();
    const int fd =
        ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      // The mask of the process may have taken bits away; the file is the user's to read and write.
      if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        const int chmodErr = errno;
        ::close(fd);
        ::unlinkat(dirfd, temp.c_str(), 0);
        ::close(dirfd);
        return base::Fail(MakePathError("chmod", dir + "/" + temp, chmodErr));
      }
      return std::unique_ptr<DownloadFile>(new DownloadFile(path, dirfd, fd, std::move(temp), limit));
    }
    if (errno != EEXIST || attempt == 3) {
      const int createErr = errno;
      ::close(dirfd);
      return base::Fail(MakePathError("create", dir + "/" + temp, createErr));
    }
  }
}

DownloadFile::DownloadFile(std::string path, int dirfd, int fd, std::string tempName, std::size_t limit)
    : path_(std::move(path)),
      name_(path_.substr(path_.rfind('/') + 1)),
      dirfd_(dirfd),
      fd_(fd),
      tempName_(std::move(tempName)),
      limit_(limit) {}

DownloadFile::~DownloadFile() {
  discard();
  ::close(dirfd_);
}

void DownloadFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && !tempName_.empty()) ::unlinkat(dirfd_, tempName_.c_str(), 0);
  tempName_.clear();
}

namespace {
constexpr std::size_t kWriteSize = std::size_t{1} << 20;
}  // namespace

base::Result<std::size_t> DownloadFile::Write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return base::Fail(base::Error::New("write on a closed download file"));
  if (data.size() > limit_ - written_) {
    overLimit_ = true;
    return base::Fail(base::Error::New(fmt::format("more than {} bytes", limit_)));
  }
  written_ += data.size();
  if (pending_.capacity() < kWriteSize) pending_.reserve(kWriteSize);
  if (pending_.size() + data.size() > kWriteSize) {
    if (auto st = flush(); !st) return base::Fail(st.error());
  }
  if (data.size() >= kWriteSize) {
    if (auto st = writeOut(data); !st) return base::Fail(st.error());
  } else {
    pending_.insert(pending_.end(), data.begin(), data.end());
  }
  return data.size();
}

base::Status DownloadFile::flush() {
  auto st = writeOut(pending_);
  pending_.clear();
  return st;
}

base::Status DownloadFile::writeOut(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(MakePathError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Ok();
}

base::Status DownloadFile::Commit() {
  if (fd_ < 0) return base::Fail(base::Error::New("commit of a closed download file"));
  if (auto st = flush(); !st) {
    discard();
    return st;
  }
  // Flushed before it gets its name: after a crash the name holds the whole file or nothing.
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return base::Fail(MakePathError("sync", path_, err));
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    const int err = errno;
    discard();
    return base::Fail(MakePathError("close", path_, err));
  }
  if (const int err = RenameNoReplace(dirfd_, tempName_.c_str(), name_.c_str()); err != 0) {
    discard();
    return base::Fail(MakePathError("rename", path_, err));
  }
  committed_ = true;
  tempName_.clear();
  // The new entry itself; failing here leaves a complete file in place, so it is not reported.
  (void)::fsync(dirfd_);
  return base::Ok();
}

}  // namespace bridge
