// The Xvfb server as a child process, and the test's own Xlib connection to it.
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace logintest {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Errors about windows that vanished between listing and looking (BadWindow, BadMatch,
// BadDrawable) are expected here; every call checks its own result, so none ends the test.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Polling interval of the waits below: they wait on the display's state, which has no notice the
// test could block on without a window manager of its own.
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::unique_ptr<XvfbDisplay> XvfbDisplay::Start() {
  const std::string xvfb = findInPath("Xvfb");
  if (xvfb.empty()) {
    std::fputs("Xvfb is not installed\n", stderr);
    return nullptr;
  }
  // -displayfd: the server picks a free display number and writes it once it accepts clients.
  testsupport::SubprocessOptions options;
  options.args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"};
  auto server = testsupport::Subprocess::Start(xvfb, std::move(options));
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", server.error().message().c_str());
    return nullptr;
  }
  auto number = server->ReadLine(std::chrono::seconds(30));
  if (!number) {
    std::fprintf(stderr, "Xvfb did not report a display: %s\n", number.error().message().c_str());
    return nullptr;
  }
  const std::string name = ":" + *number;
  XSetErrorHandler(&ignoreXError);
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n", name.c_str());
    return nullptr;
  }
  return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(std::move(*server), name, display));
}

XvfbDisplay::~XvfbDisplay() {
  XCloseDisplay(display_);
  // SIGTERM lets the server remove its lock file and socket; the Subprocess kills it otherwise.
  ::kill(server_.pid(), SIGTERM);
  (void)server_.Wait(std::chrono::seconds(10));
}

std::optional<XvfbDisplay::Window> XvfbDisplay::findWindow(const std::string& title) {
  const Atom netWmName = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::vector<::Window> windows(children, children + count);
  if (children != nullptr) XFree(children);

  for (::Window window : windows) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, netWmName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) !=
            Success ||
        data == nullptr) {
      continue;
    }
    const std::string name(reinterpret_cast<char*>(data), items);
    XFree(data);
    XWindowAttributes attributes;
    if (name == title && XGetWindowAttributes(display_, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return window;
    }
  }
  return std::nullopt;
}

std::optional<XvfbDisplay::Window> XvfbDisplay::waitForWindow(const std::string& title,
                                                              std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  for (;;) {
    if (auto window = findWindow(title)) return window;
    if (SteadyClock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool XvfbDisplay::hasWindow(const std::string& title) { return findWindow(title).has_value(); }

std::optional<std::uint32_t> XvfbDisplay::centrePixel(Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display_, window, attributes.width / 2, attributes.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // The screen is TrueColor of depth 24: the pixel is 0xRRGGBB.
  return static_cast<std::uint32_t>(pixel & 0xFFFFFF);
}

bool XvfbDisplay::waitForCentreColour(Window window, std::uint32_t rgb, std::chrono::milliseconds deadline,
                                      std::uint32_t* lastSeen) {
  const auto until = SteadyClock::now() + deadline;
  for (;;) {
    // A window that is gone will not show anything again.
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    const std::optional<std::uint32_t> pixel = centrePixel(window);
    if (pixel && lastSeen != nullptr) *lastSeen = *pixel;
    if (pixel == rgb) return true;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool XvfbDisplay::requestClose(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display_, window, False, NoEventMask, &event) != 0;
  XSync(display_, False);
  return sent;
}

bool XvfbDisplay::screenshot(const std::string& path) {
  const std::string import = findInPath("import");
  if (import.empty()) return false;
  testsupport::SubprocessOptions options;
  options.args = {"-display", name_, "-window", "root", path};
  auto shot = testsupport::Subprocess::Start(import, std::move(options));
  if (!shot) return false;
  auto status = shot->Wait(std::chrono::seconds(30));
  return status && *status == 0;
}

}  // namespace logintest
