// A batch of commands on its way from the reader to the worker, whose records are used again.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bridge/in_cmd.h"

namespace bridge {

// Empties a record for reuse: what it holds is cleared, and only large storage is given back.
void ClearCmd(InCmd& cmd);

// The records stay with the batch when the commands are done and are decoded into again. A record is
// a few hundred bytes; building a new one on the reader's task and destroying it on the worker's for
// every command cost more than the rest of a quick command's handling.
class CommandBatch {
 public:
  // An empty record after the last command, for the next command to be decoded into.
  InCmd& Add();
  // Takes back the last record (its line did not decode), empty again.
  void DropLast();
  std::span<InCmd> Commands() { return {records_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Empties every record in use and keeps them all.
  void Clear();
  // Drops the first n commands (the ones another batch took), keeping the rest in order.
  void EraseFront(std::size_t n);
  void swap(CommandBatch& other) noexcept {
    records_.swap(other.records_);
    std::swap(size_, other.size_);
  }

 private:
  std::vector<InCmd> records_;  // [0, size_) hold commands; the rest are empty
  std::size_t size_ = 0;
};

}  // namespace bridge
