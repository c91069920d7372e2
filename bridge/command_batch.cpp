// Reusing command records.
#include "bridge/command_batch.h"

#include <utility>

namespace bridge {

namespace {
// Storage up to this size stays with a record; a larger field (a session document, a long body) is
// given back, so that a batch does not keep the largest command it ever carried.
constexpr std::size_t kKeptCapacity = 256;

// Writes nothing to a field that is empty already: the record's memory then stays shared between the
// two tasks' caches instead of moving to the worker's for every command.
void Clear(std::string& s) {
  if (s.empty()) return;
  if (s.capacity() > kKeptCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}
}  // namespace

void ClearCmd(InCmd& cmd) {
  for (std::string* s : {&cmd.Cmd, &cmd.ThreadID, &cmd.MessageID, &cmd.ReplyToMessageID, &cmd.ClientMsgID, &cmd.Number,
                         &cmd.GroupName, &cmd.Body, &cmd.Path, &cmd.FileName, &cmd.Mime, &cmd.Caption, &cmd.Emoji,
                         &cmd.PartID, &cmd.MediaID, &cmd.KeyB64, &cmd.Session}) {
    Clear(*s);
  }
  if (cmd.Count != 0) cmd.Count = 0;
  if (cmd.Remove) cmd.Remove = false;
  if (!cmd.Numbers.empty()) std::vector<std::string>().swap(cmd.Numbers);
  if (!cmd.Cookies.empty()) cmd.Cookies.clear();
}

InCmd& CommandBatch::Add() {
  if (size_ == records_.size()) records_.emplace_back();
  return records_[size_++];
}

void CommandBatch::DropLast() { ClearCmd(records_[--size_]); }

void CommandBatch::Clear() {
  for (std::size_t i = 0; i < size_; ++i) ClearCmd(records_[i]);
  size_ = 0;
}

void CommandBatch::EraseFront(std::size_t n) {
  for (std::size_t i = n; i < size_; ++i) std::swap(records_[i - n], records_[i]);
  size_ -= n;
  for (std::size_t i = size_; i < size_ + n; ++i) ClearCmd(records_[i]);
}

}  // namespace bridge
