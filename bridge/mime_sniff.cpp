// Written here because no packaged C++ library implements the WHATWG algorithm; the pattern tables
// are the standard's, in its order.
#include "bridge/mime_sniff.h"

#include <algorithm>
#include <string_view>

namespace bridge {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Vertical tab (0x0B) is left out, so it is not skipped before markup; IsBinaryDataByte counts it
// as binary instead.
bool IsWhiteSpaceByte(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
// A space or ">" must follow the tag name, so "<b>" and "<b class" match "<B" while "<bold" does
// not.
bool IsTagTerminating(std::uint8_t b) { return b == 0x20 || b == 0x3E; }
// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// let through as text. Bytes from 0x7F up are not binary either, so UTF-8 and Latin-1 text passes.
bool IsBinaryDataByte(std::uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Pattern matching with a mask; `skipWhiteSpace` ignores leading white-space bytes.
bool Matches(Bytes data, std::string_view pattern, std::string_view mask, bool skipWhiteSpace = false) {
  std::size_t s = 0;
  if (skipWhiteSpace) {
    while (s < data.size() && IsWhiteSpaceByte(data[s])) ++s;
  }
  // s never exceeds data.size(), so the subtraction cannot wrap; input shorter than the pattern is
  // a mismatch, not an overread.
  if (data.size() - s < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto m = static_cast<std::uint8_t>(mask[i]);
    // Only the data is masked, so a pattern byte under a 0x00 mask must itself be 0x00 or nothing
    // would match. The mask must be at least as long as the pattern.
    if ((data[s + i] & m) != static_cast<std::uint8_t>(pattern[i])) return false;
  }
  return true;
}
bool Exact(Bytes data, std::string_view pattern) { return Matches(data, pattern, std::string(pattern.size(), '\xFF')); }

// "<TAG" followed by a tag-terminating byte, letters compared without case, after leading white space.
bool HTMLTag(Bytes data, std::string_view tag) {
  std::size_t s = 0;
  while (s < data.size() && IsWhiteSpaceByte(data[s])) ++s;
  // The extra byte is the terminator read at the end; input that stops right after the tag name
  // does not match.
  if (data.size() - s < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto c = data[s + i];
    auto want = static_cast<std::uint8_t>(tag[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the tag has a
    // letter, so "<", "!", "-" and digits must match exactly; tags must therefore be given in
    // upper case.
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  return IsTagTerminating(data[s + tag.size()]);
}

// The caller must ensure that at + 3 is inside data. Each byte is widened before its shift, so the
// top one cannot run into the sign bit of an int.
std::uint32_t BigEndian32(Bytes data, std::size_t at) {
  return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
         std::uint32_t{data[at + 3]};
}

// "matches the signature for MP4": an ftyp box whose major or a compatible brand begins "mp4".
bool IsMP4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = BigEndian32(data, 0);
  // data is already cut to kSniffLength, so a box declared longer than 512 bytes is not recognised
  // even when the full resource holds it.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (!(data[4] == 'f' && data[5] == 't' && data[6] == 'y' && data[7] == 'p')) return false;
  auto mp4 = [&](std::size_t at) { return data[at] == 'm' && data[at + 1] == 'p' && data[at + 2] == '4'; };
  if (mp4(8)) return true;
  // Bytes 12 to 15 hold the minor version, not a brand, so the compatible brands start at 16. A
  // box of 24 bytes has two of them, at 16 and 20.
  for (std::size_t at = 16; at + 3 <= boxSize && at + 3 <= data.size(); at += 4) {
    if (mp4(at)) return true;
  }
  return false;
}

// Like the other detectors, returns an empty view for no match. Patterns containing a zero byte
// need an explicit length, since a view built from a bare literal stops at the first zero.
std::string_view ImageType(Bytes d) {
  if (Exact(d, std::string_view("\x00\x00\x01\x00", 4)) || Exact(d, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (Exact(d, "BM")) return "image/bmp";
  if (Exact(d, "GIF87a") || Exact(d, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 are the RIFF chunk size, which differs per file, so the mask ignores them.
  if (Matches(d, std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
              std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14))) {
    return "image/webp";
  }
  if (Exact(d, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (Exact(d, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::string_view AudioVideoType(Bytes d) {
  if (Exact(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (Exact(d, ".snd")) return "audio/basic";
  const std::string_view riffMask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  if (Matches(d,
              std::string_view("FORM\x00\x00\x00\x00"
                               "AIFF",
                               12),
              riffMask))
    return "audio/aiff";
  if (Exact(d, "ID3")) return "audio/mpeg";
  if (Exact(d, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (Exact(d, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (Matches(d,
              std::string_view("RIFF\x00\x00\x00\x00"
                               "AVI ",
                               12),
              riffMask))
    return "video/avi";
  if (Matches(d,
              std::string_view("RIFF\x00\x00\x00\x00"
                               "WAVE",
                               12),
              riffMask))
    return "audio/wave";
  if (IsMP4(d)) return "video/mp4";
  return {};
}

std::string_view FontType(Bytes d) {
  // 34 bytes of anything, then "LP".
  if (d.size() >= 36 && d[34] == 'L' && d[35] == 'P') return "application/vnd.ms-fontobject";
  if (Exact(d, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (Exact(d, "OTTO")) return "font/otf";
  if (Exact(d, "ttcf")) return "font/collection";
  if (Exact(d, "wOFF")) return "font/woff";
  if (Exact(d, "wOF2")) return "font/woff2";
  return {};
}

std::string_view ArchiveType(Bytes d) {
  if (Exact(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (Exact(d, "PK\x03\x04")) return "application/zip";
  if (Exact(d, std::string_view("Rar!\x1A\x07\x00", 7))) return "application/x-rar-compressed";
  return {};
}

}  // namespace

std::string SniffMimeType(std::span<const std::uint8_t> data) {
  // The clamp is required: first() with a count above the span's size is undefined.
  Bytes d = data.first(std::min(data.size(), kSniffLength));
  static constexpr std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto tag : kHTMLTags) {
    if (HTMLTag(d, tag)) return "text/html";
  }
  if (Matches(d, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml";
  if (Exact(d, "%PDF-")) return "application/pdf";
  if (Exact(d, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks (UTF-16BE, UTF-16LE, UTF-8), each pattern four bytes long.
  if (Matches(d, std::string_view("\xFE\xFF\x00\x00", 4), std::string_view("\xFF\xFF\x00\x00", 4)) ||
      Matches(d, std::string_view("\xFF\xFE\x00\x00", 4), std::string_view("\xFF\xFF\x00\x00", 4)) ||
      Matches(d, std::string_view("\xEF\xBB\xBF\x00", 4), std::string_view("\xFF\xFF\xFF\x00", 4))) {
    // This has to come before the binary byte test: ASCII characters in UTF-16 carry 0x00 bytes,
    // which would make the text "application/octet-stream".
    return "text/plain";
  }
  // The first detector with a non-empty answer wins.
  for (auto detector : {ImageType, AudioVideoType, FontType, ArchiveType}) {
    if (auto type = detector(d); !type.empty()) return std::string(type);
  }
  // Empty input matches no pattern and has no binary byte, so it ends up here as "text/plain".
  if (std::none_of(d.begin(), d.end(), IsBinaryDataByte)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace bridge
