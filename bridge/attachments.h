// Attachments the parent sends: reading the file within the size limit and choosing its MIME type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bridge {

// Sending and downloading; a file of exactly this size is allowed.
inline constexpr std::size_t kAttachmentLimit = 20 * 1024 * 1024;
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The file's bytes, read at most limit + 1 so that an oversized or growing file is caught.
[[nodiscard]] base::Result<std::string> readAttachmentFile(const std::string& path, std::size_t limit);

// What an open file gives until its end, `expected` bytes by its size when opened: however much it
// grew since, no more than limit + 1 bytes are read, and more than the limit is refused. `path` is
// for error texts only.
[[nodiscard]] base::Result<std::string> readAttachmentFrom(int fd, const std::string& path, std::size_t expected,
                                                           std::size_t limit);

// The media type without parameters, in lower case; "" for blank text.
std::string normalizeMimeType(std::string_view text);

// The hint when it says something, else the extension (the bridge's table, then the system's
// registry), else the bytes' sniffed type, else application/octet-stream.
std::string detectAttachmentMime(std::string_view name, std::string_view hint, std::span<const std::uint8_t> bytes);

// The last element of a path, as a file name: "." for an empty path, "/" for the root.
std::string BaseName(std::string_view path);

}  // namespace bridge
