// QR matrix, half-block drawing and PNG output.
#include "cli/qr_code.h"

#include <fcntl.h>
#include <png.h>
#include <qrencode.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace cli {

base::Result<QrMatrix> EncodeQr(std::string_view text) {
  std::string copy(text);
  // Level L keeps the code small enough for an ordinary terminal; a screen shows it without damage.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_L), QRcode_free);
  if (!code) return base::Fail(base::Error::New(fmt::format("cannot encode the QR code: {}", std::strerror(errno))));
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<std::size_t>(m.size) * static_cast<std::size_t>(m.size));
  for (int i = 0; i < m.size * m.size; ++i) m.dark[static_cast<std::size_t>(i)] = (code->data[i] & 1) != 0;
  return m;
}

std::vector<std::string> DrawHalfBlocks(const QrMatrix& qr, bool color, int quiet) {
  std::vector<std::string> lines;
  const int from = -quiet, to = qr.size + quiet;
  for (int y = from; y < to; y += 2) {
    std::string line = color ? "\x1b[97;40m" : "";
    for (int x = from; x < to; ++x) {
      bool topLight = !qr.Dark(x, y);
      // An odd last row leaves the lower half to the terminal's own (dark) background.
      bool bottomLight = y + 1 < to && !qr.Dark(x, y + 1);
      if (topLight && bottomLight) {
        line += "█";
      } else if (topLight) {
        line += "▀";
      } else if (bottomLight) {
        line += "▄";
      } else {
        line += " ";
      }
    }
    if (color) line += "\x1b[0m";
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWrite() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// libpng reports errors by longjmp; nothing with a destructor lives between setjmp and the calls.
bool WriteRows(FILE* f, const std::vector<png_byte>& pixels, int side) {
  PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png == nullptr) return false;
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return false;
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_init_io(w.png, f);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (int y = 0; y < side; ++y) {
    png_write_row(w.png, pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(side));
  }
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

base::Status WriteQrPng(const QrMatrix& qr, const std::string& path, int scale) {
  constexpr int kQuiet = 4;
  const int side = (qr.size + 2 * kQuiet) * scale;
  std::vector<png_byte> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 255);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (qr.Dark(x / scale - kQuiet, y / scale - kQuiet)) {
        pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] = 0;
      }
    }
  }
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::New(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return base::Fail(base::Error::New(fmt::format("cannot write {}: {}", path, std::strerror(errno))));
  }
  bool ok = WriteRows(f, pixels, side);
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return base::Fail(base::Error::New(fmt::format("cannot write {}", path)));
  }
  return base::Ok();
}

}  // namespace cli
