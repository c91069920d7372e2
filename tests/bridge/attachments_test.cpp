// Attachment files and their MIME types: the size rules, the normalisation of hints, the bridge's
// table, the system registry and content sniffing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/attachments.h"
#include "bridge/mime_sniff.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Scratch(const std::string& name) {
  fs::path dir = fs::path(BRINDLEX_TEST_OUTPUT_DIR) / "attachments";
  fs::create_directories(dir);
  return (dir / name).string();
}

const std::string kPNG("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

TEST(NormalizeMimeType, TypeAloneInLowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {"image/PNG", "image/png"},
      {" Image/JPEG; charset=UTF-8 ", "image/jpeg"},
      {"text/plain; name=\"a;b.txt\"", "text/plain"},
      {"text/plain;", "text/plain"},
      {"application/octet-stream", "application/octet-stream"},
      {"image/png; charset", "image/png"},  // a parameter without value: cut at ";"
      {"Image / PNG; x=1", "image / png"},  // not a media type: cut at ";" and lowered
      {"text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMimeType(c.in), c.want) << "[" << c.in << "]";
}

TEST(DetectAttachmentMime, HintThenExtensionThenBytes) {
  struct Case {
    const char* name;
    std::string file, hint, bytes, want;
  } cases[] = {
      {"hint with parameters", "a.bin", "IMAGE/GIF; charset=x", "", "image/gif"},
      {"octet-stream hint is ignored", "photo.JPG", "application/octet-stream", "", "image/jpeg"},
      {"bridge table before the registry", "clip.mkv", "", "", "video/x-matroska"},
      {"system registry", "sheet.ods", "", "", "application/vnd.oasis.opendocument.spreadsheet"},
      {"extension only after the last slash", "dir.png/file", "", kPNG, "image/png"},
      {"sniffed PNG without extension", "picture", "", kPNG, "image/png"},
      {"sniffed text", "notes", "", "hello there\n", "text/plain"},
      {"unknown extension, binary bytes", "blob.zzqx", "", std::string("\x01\x02\x03\x00", 4),
       "application/octet-stream"},
      {"nothing at all", "blob", "", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectAttachmentMime(c.file, c.hint, Bytes(c.bytes)), c.want) << c.name;
  }
}

TEST(SniffMimeType, TheStandardsPatterns) {
  struct Case {
    const char* name;
    std::string bytes, want;
  } cases[] = {
      {"html after white space", " \n<HtMl>x", "text/html"},
      {"html comment", "<!-- x", "text/html"},
      {"tag needs a terminator", "<bx", "text/plain"},
      {"xml", "\t<?xml version", "text/xml"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16 byte order mark", std::string("\xFF\xFE\x41\x00", 4), "text/plain"},
      {"gif", "GIF89a....", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {"mp4 major brand",
       std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0isom",
                   20) +
           std::string(4, '\0'),
       "video/mp4"},
      {"mp4 compatible brand",
       std::string("\0\0\0\x18"
                   "ftypisom\0\0\0\0mp41",
                   20) +
           std::string(4, '\0'),
       "video/mp4"},
      {"ogg", std::string("OggS\0", 5), "application/ogg"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"woff2", "wOF2", "font/woff2"},
      {"binary", std::string("ab\x01", 3), "application/octet-stream"},
      {"escape and form feed are text", "a\x1B\x0C", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffMimeType(Bytes(c.bytes)), c.want) << c.name;
  // Only the first 512 bytes count.
  std::string late(512, 'a');
  late += '\x01';
  EXPECT_EQ(SniffMimeType(Bytes(late)), "text/plain");
}

TEST(ReadAttachmentFile, SizeRules) {
  const std::size_t limit = 1024;
  struct Case {
    const char* name;
    std::size_t size;
    const char* error;  // nullptr: read whole
  } cases[] = {
      {"exactly the limit", limit, nullptr},
      {"one byte", 1, nullptr},
      {"one byte over", limit + 1, "attachment exceeds 0 MB limit"},
      {"empty", 0, "attachment file is empty"},
  };
  for (const auto& c : cases) {
    const std::string path = Scratch(std::string(c.name) + ".bin");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    auto got = readAttachmentFile(path, limit);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // The limit is spoken of in whole megabytes.
  const std::string big = Scratch("big.bin");
  { std::ofstream(big, std::ios::binary | std::ios::trunc) << 'x'; }
  fs::resize_file(big, kAttachmentLimit + 1);  // sparse: nothing of it is read
  EXPECT_EQ(readAttachmentFile(big, kAttachmentLimit).error().message(), "attachment exceeds 20 MB limit");

  EXPECT_EQ(readAttachmentFile(Scratch(""), limit).error().message(), "attachment path is a directory");
  // Nothing but a regular file is read, and nothing at the path can make the read wait for a writer.
  const std::string fifo = Scratch("fifo.bin");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& special : {fifo, std::string("/dev/zero")}) {
    auto got = readAttachmentFile(special, limit);
    ASSERT_FALSE(got) << special;
    EXPECT_EQ(got.error().message(), "read file: " + special + " is not a regular file");
  }
  auto missing = readAttachmentFile(Scratch("none.bin"), limit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("read file: ", 0), 0u) << missing.error().message();
}

// A file that changed size after it was measured, played by a pipe whose contents the test fixes.
// Its read end never blocks: a reader that asked for more than is there gets an error instead of
// waiting, and a write end left open is a file that may still grow, so only a reader that stops on
// its own at limit + 1 gives the size error.
TEST(ReadAttachmentFrom, AFileThatChangedSinceItWasMeasured) {
  const std::size_t limit = 1000;
  const std::string tooBig = "attachment exceeds 0 MB limit";
  struct Case {
    const char* name;
    std::size_t expected;  // its size when it was opened
    std::size_t content;   // what it holds by the time it is read
    bool growing;          // the write end stays open
    std::string error;     // empty: everything is read
  } cases[] = {
      {"shrank", 100, 60, false, ""},
      {"grew within the limit", 100, 900, false, ""},
      {"grew to the limit", 100, limit, false, ""},
      {"grew one byte past it", 100, limit + 1, false, tooBig},
      {"keeps growing", 100, 5000, true, tooBig},
      {"measured past the limit and growing", 4000, 5000, true, tooBig},
      {"became empty", 100, 0, false, "attachment file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    std::string data(c.content, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (!c.growing) ::close(fds[1]);

    auto got = readAttachmentFrom(fds[0], "pipe", c.expected, limit);
    int left = 0;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &left), 0);
    ::close(fds[0]);
    if (c.growing) ::close(fds[1]);

    EXPECT_LE(c.content - static_cast<std::size_t>(left), limit + 1) << "read past limit + 1";
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(BaseName, LastElement) {
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("//"), "/");
  EXPECT_EQ(BaseName("a/b.png"), "b.png");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(BaseName(".."), "..");
}

}  // namespace
}  // namespace bridge
