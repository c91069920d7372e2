// Content sniffing of an unknown resource by the WHATWG MIME Sniffing rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge {

inline constexpr std::size_t kSniffLength = 512;

// The computed type of a resource whose type is unknown ("sniff-scriptable" set), from its first
// 512 bytes: HTML, XML, PDF, PostScript, text with a byte order mark, images, audio and video,
// fonts, archives; then "text/plain" when no binary byte occurs, else "application/octet-stream".
std::string SniffMimeType(std::span<const std::uint8_t> data);

}  // namespace bridge
