// The QR code of a pairing: its module matrix (libqrencode), drawn with Unicode half blocks for a
// terminal, or written as a PNG file (libpng).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

// Square matrix of modules, true for dark.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool Dark(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x]; }
};

[[nodiscard]] base::Result<QrMatrix> EncodeQr(std::string_view text);

// One line per two module rows, a quiet zone of `quiet` modules all round. The glyphs draw the light
// modules ("█" both light, "▀" top light, "▄" bottom light, " " both dark), which is right where the
// terminal's text is light on dark; with `color` every line also sets white on black explicitly, so
// the code reads the same on a light terminal.
std::vector<std::string> DrawHalfBlocks(const QrMatrix& qr, bool color, int quiet = 2);

// Writes the code as a grey-scale PNG (dark on white, `scale` pixels a module, a quiet zone of four
// modules) through a temporary file renamed into place, mode 0600: the code holds pairing keys.
[[nodiscard]] base::Status WriteQrPng(const QrMatrix& qr, const std::string& path, int scale = 8);

}  // namespace cli
