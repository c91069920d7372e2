// A private Xvfb display for one end-to-end test, and what the test does on it: find a window by
// its title, read the colour it shows, ask it to close and take screenshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "subprocess.h"

// Xlib's types, without its macros (None, Status, Bool...) in every file of the tests.
struct _XDisplay;

namespace logintest {

// The absolute path of program `name` found through PATH, or "" when there is none.
std::string findInPath(const std::string& name);

class XvfbDisplay {
 public:
  using Window = unsigned long;

  // nullptr (after a message on standard error) when the server does not come up.
  static std::unique_ptr<XvfbDisplay> Start();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // The viewable top-level window titled `title` (its _NET_WM_NAME), once one exists. Windows that
  // vanish while being looked at (WebKit opens short-lived ones) are passed over, and the search is
  // repeated until the deadline.
  std::optional<Window> waitForWindow(const std::string& title, std::chrono::milliseconds deadline);
  // Whether such a window exists now.
  bool hasWindow(const std::string& title);
  // Waits until the centre of `window` shows `rgb` (0xRRGGBB); false at once when the window is
  // gone, and the last colour seen in `lastSeen`.
  bool waitForCentreColour(Window window, std::uint32_t rgb, std::chrono::milliseconds deadline,
                           std::uint32_t* lastSeen);
  // The close button's request: a WM_DELETE_WINDOW message.
  bool requestClose(Window window);
  // The whole screen as a PNG file.
  bool screenshot(const std::string& path);

 private:
  XvfbDisplay(testsupport::Subprocess server, std::string name, _XDisplay* display)
      : server_(std::move(server)), name_(std::move(name)), display_(display) {}
  std::optional<Window> findWindow(const std::string& title);
  std::optional<std::uint32_t> centrePixel(Window window);

  testsupport::Subprocess server_;
  std::string name_;
  _XDisplay* display_;
};

}  // namespace logintest
