// The byte sink event lines go to.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

class Output {
 public:
  virtual ~Output() = default;
  // False when the sink reported an error (part of the data may have been written).
  virtual bool Write(std::string_view data) = 0;
};

// A file descriptor (standard output).
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  bool Write(std::string_view data) override;

 private:
  int fd_;
};

// Keeps everything written, for in-process tests.
class MemoryOutput final : public Output {
 public:
  bool Write(std::string_view data) override;
  std::string Contents();

 private:
  std::mutex mu_;
  std::string data_;
};

}  // namespace bridge
