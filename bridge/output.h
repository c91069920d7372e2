// The byte sink event lines go to.
#pragma once

#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace bridge {

class Output {
 public:
  virtual ~Output() = default;
  // Writes the pieces in order as one unit (one gather write where the sink has it), so an event's
  // body and its line end leave together. False when the sink reported an error (part of the data
  // may have been written).
  virtual bool WriteAll(std::span<const std::string_view> pieces) = 0;
  bool Write(std::initializer_list<std::string_view> pieces) { return WriteAll({pieces.begin(), pieces.size()}); }
};

// A file descriptor (standard output): writev, looping on partial writes.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  bool WriteAll(std::span<const std::string_view> pieces) override;

 private:
  int fd_;
};

// Keeps everything written, for in-process tests.
class MemoryOutput final : public Output {
 public:
  bool WriteAll(std::span<const std::string_view> pieces) override;
  std::string Contents();

 private:
  std::mutex mu_;
  std::string data_;
};

}  // namespace bridge
