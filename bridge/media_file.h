// A downloaded file written to the path the parent named: a new file only, never an existing one,
// visible under its name only once the whole download has been verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/stream.h"

namespace bridge {

// The bytes go to a temporary file (mode 0600, created exclusively, never through a symbolic link)
// in the target's directory; Commit flushes it and gives it the target name without replacing
// anything. Until then, and on every failure, the temporary file is removed again.
class DownloadFile final : public quolink::crypto::ByteSink {
 public:
  // Fails when the path is not absolute, names no file (ends in "/", ".", ".."), its directory cannot
  // be opened, or a file (of any kind, a dangling link included) already has that name. Writes past
  // `limit` bytes fail, and OverLimit() tells that apart from a failing disk.
  [[nodiscard]] static base::Result<std::unique_ptr<DownloadFile>> Create(const std::string& path, std::size_t limit);
  ~DownloadFile() override;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  bool OverLimit() const { return overLimit_; }

  // Flushes the file to the disk and renames it to the target; fails (removing it) when the target
  // appeared meanwhile.
  [[nodiscard]] base::Status Commit();

 private:
  DownloadFile(std::string path, int dirfd, int fd, std::string tempName, std::size_t limit);
  void discard();
  [[nodiscard]] base::Status writeOut(std::span<const std::uint8_t> data);
  [[nodiscard]] base::Status flush();

  std::string path_;
  std::string name_;  // the target's last element
  int dirfd_ = -1;
  int fd_ = -1;
  std::string tempName_;
  std::size_t limit_ = 0;
  std::size_t written_ = 0;
  // The decryptor's chunks (32 KiB) gathered into larger writes: one system call per MiB.
  std::vector<std::uint8_t> pending_;
  bool overLimit_ = false;
  bool committed_ = false;
};

}  // namespace bridge
