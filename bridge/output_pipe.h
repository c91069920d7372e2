// The capacity of the pipe the events go out through.
#pragma once

namespace bridge {

// Where `fd` is a pipe whose capacity the system lets a program raise, raises it to 1 MiB (or as
// far as allowed): a downloaded file's "media" line (up to 28 MB) then crosses to the parent in
// 1 MiB steps instead of 64 KiB ones, each a wake-up of both sides. Nothing changes otherwise.
void WidenOutputPipe(int fd);

}  // namespace bridge
