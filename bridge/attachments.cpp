// Reading an attachment the parent names, within the size limit, and choosing its MIME type.
#include "bridge/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "bridge/durable_file.h"
#include "bridge/mime_sniff.h"

namespace bridge {

namespace {

// The system's extension registry (the media-types package on Debian).
constexpr const char* kMimeTypesFile = "/etc/mime.types";

// Whole mebibytes, rounded down: 20971520 gives "20 MB", and a limit below 1048576 would read "0
// MB".
std::string LimitText(std::size_t limit) {
  return fmt::format("attachment exceeds {} MB limit", limit / (1024 * 1024));
}

// Keys are lower case and include the dot, so callers must lower the extension before looking it
// up.
const std::map<std::string, std::string, std::less<>>& ExtensionTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".heic", "image/heic"},
      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".3gp", "video/3gpp"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".amr", "audio/amr"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".html", "text/html"},
      {".vcf", "text/vcard"},
      {".ics", "text/calendar"},
      {".zip", "application/zip"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return table;
}

// Read once, on first use: "type ext ext ..." per line, "#" comments.
const std::map<std::string, std::string, std::less<>>& SystemRegistry() {
  static const auto registry = [] {
    std::map<std::string, std::string, std::less<>> map;
    std::ifstream in(kMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) {
        std::string key(1, '.');
        key.append(base::LowerASCII(ext));
        map.try_emplace(std::move(key), type);
      }
    }
    return map;
  }();
  return registry;
}

// RFC 2045 token characters.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Rejects controls, space, DEL and all non-ASCII bytes; the unsigned copy keeps bytes from 0x80
  // up from comparing as negative.
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Returns `i` itself when no token starts there, which is how the parser detects a missing part.
std::size_t TokenEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return i;
}
std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// type ["/" subtype] *(";" attribute "=" (token | quoted-string)); the type, or "" when it does not parse.
std::string ParseMediaType(std::string_view s) {
  std::size_t i = TokenEnd(s, 0);
  if (i == 0) return {};
  if (i < s.size() && s[i] == '/') {
    std::size_t sub = TokenEnd(s, i + 1);
    if (sub == i + 1) return {};
    i = sub;
  }
  std::string type = base::LowerASCII(s.substr(0, i));
  for (;;) {
    i = SkipSpace(s, i);
    if (i == s.size()) return type;
    if (s[i] != ';') return {};
    i = SkipSpace(s, i + 1);
    if (i == s.size()) return type;  // a trailing ";" is allowed
    std::size_t name = TokenEnd(s, i);
    if (name == i || name == s.size() || s[name] != '=') return {};
    i = name + 1;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return {};
      ++i;
    } else {
      std::size_t value = TokenEnd(s, i);
      if (value == i) return {};
      i = value;
    }
  }
}

}  // namespace

// Trailing slashes go first, so "/a/b//" gives "b" and "//" gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<std::string> readAttachmentFile(const std::string& path, std::size_t limit) {
  struct stat st {};
  // A directory is named as such; anything else but a regular file (a FIFO, a device) is refused
  // from what was opened, without blocking on it.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::New("attachment path is a directory"));
  }
  auto opened = OpenRegularForRead(path, /*followLinks=*/true, &st);
  if (!opened) return base::Fail(base::Error::New("read file: " + opened.error().message()));
  const int fd = *opened;
  base::Result<std::string> bytes = base::Fail(base::Error::New(LimitText(limit)));
  if (st.st_size == 0) {
    bytes = base::Fail(base::Error::New("attachment file is empty"));
  } else if (static_cast<std::uint64_t>(st.st_size) <= limit) {
    bytes = readAttachmentFrom(fd, path, static_cast<std::size_t>(st.st_size), limit);
  }
  ::close(fd);
  return bytes;
}

// Does not close `fd`; the caller owns it. With expected 100 and limit 1000 the buffer starts at
// 101: an unchanged file fills 100, and the next read returns 0 without any regrowth. A growing
// file takes the buffer through 202, 404 and 808 to 1001, where reading stops and the result is
// refused.
base::Result<std::string> readAttachmentFrom(int fd, const std::string& path, std::size_t expected, std::size_t limit) {
  std::string bytes;
  bytes.resize(std::min(expected, limit) + 1);  // one more byte tells whether the file grew
  std::size_t got = 0;
  for (;;) {
    // Must come before the read: with no room left, read would be asked for 0 bytes and its 0
    // would look like the end of the file.
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;  // read limit + 1 already: the file grew past the limit
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; `got` is unchanged, so trying again
      // loses nothing.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New("read file: " + MakePathError("read", path, errno).message()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got == 0) return base::Fail(base::Error::New("attachment file is empty"));
  if (got > limit) return base::Fail(base::Error::New(LimitText(limit)));
  return bytes;
}

std::string normalizeMimeType(std::string_view text) {
  auto trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (auto type = ParseMediaType(trimmed); !type.empty()) return type;
  auto cut = trimmed.substr(0, trimmed.find(';'));
  return base::LowerASCII(base::TrimSpace(cut));
}

std::string detectAttachmentMime(std::string_view name, std::string_view hint, std::span<const std::uint8_t> bytes) {
  if (auto h = normalizeMimeType(hint); !h.empty() && h != kOctetStream) return h;
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = base::LowerASCII(name.substr(dot));
    const auto& table = ExtensionTable();
    if (auto it = table.find(ext); it != table.end()) return it->second;
    const auto& registry = SystemRegistry();
    if (auto it = registry.find(ext); it != registry.end()) {
      if (auto type = normalizeMimeType(it->second); !type.empty()) return type;
    }
  }
  if (!bytes.empty()) {
    if (auto sniffed = normalizeMimeType(SniffMimeType(bytes)); !sniffed.empty()) return sniffed;
  }
  return std::string(kOctetStream);
}

}  // namespace bridge
