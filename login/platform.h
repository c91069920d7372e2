// The windowing operations the sign-in logic needs, one interface per platform object, so the logic
// runs unchanged on the desktop backends and on the in-memory platform of the tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace login {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Which title-bar controls and edges a window has.
struct WindowStyle {
  bool titled = false;
  bool closable = false;
  bool miniaturizable = false;
  bool resizable = false;

  friend bool operator==(const WindowStyle&, const WindowStyle&) = default;
};

// The parts of the page's address the logic looks at. A missing host (about:blank, data: pages)
// is nullopt, never an empty string.
struct PageURL {
  std::string scheme;
  std::optional<std::string> host;
  std::string path;
};

// One cookie of the web view's cookie store. A cookie without a domain has nullopt.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
};

// Cookie names to values, the shape that is printed.
using CookieDictionary = std::map<std::string, std::string>;

// The three delegate roles. Platforms hold delegates weakly: a callback whose delegate is gone does
// nothing.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  // The application is asked to quit: by the program's own terminate, or from outside it (its Quit
  // menu item, the Dock, a logout). True lets it end with status 0; false cancels the quit, the
  // delegate having ended the process its own way.
  virtual bool applicationShouldTerminate() = 0;
};

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // Called once when the window goes away, whether the user, a window manager, the display or the
  // program itself closed it.
  virtual void windowWillClose() = 0;
};

class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  // Called after a navigation finished successfully (not after a failed load).
  virtual void webViewDidFinishNavigation() = 0;
};

// The web view's HTTP cookie store.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Asks for every cookie. The answer comes later, on the main thread, possibly after answers to
  // later requests.
  virtual void getAllCookies(std::function<void(std::vector<Cookie>)> completion) = 0;
};

// A web-view configuration; created with a website data store of its own that nothing outlives.
class WebViewConfiguration {
 public:
  virtual ~WebViewConfiguration() = default;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Flexible width and height: the view follows its window's size.
  virtual void setAutoresizesWithWindow() = 0;
  virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
  virtual void setCustomUserAgent(const std::string& userAgent) = 0;
  virtual void loadURL(const std::string& url) = 0;
  // nullopt before anything was loaded.
  virtual std::optional<PageURL> currentURL() const = 0;
  // The cookie store of the configuration's data store.
  virtual CookieStore& httpCookieStore() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void center() = 0;
  virtual void setDelegate(std::weak_ptr<WindowDelegate> delegate) = 0;
  virtual void setContentView(WebView& view) = 0;
  virtual void makeKeyAndOrderFront() = 0;
  // Closes the window; the delegate still hears windowWillClose.
  virtual void close() = 0;
};

class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  // Stops the timer for good. Dropping the handle does not stop it: a scheduled timer belongs to
  // the event loop, which is why timer callbacks hold their target weakly.
  virtual void invalidate() = 0;
};

// The application and process operations.
class Platform {
 public:
  virtual ~Platform() = default;

  // Application: the shared application with `delegate`, its event loop until terminate; returns
  // the exit status.
  virtual int run(std::shared_ptr<ApplicationDelegate> delegate) = 0;
  // The program shows in the Dock / task bar and has a menu bar.
  virtual void setActivationPolicyRegular() = 0;
  virtual void activateIgnoringOtherApps() = 0;
  // Ends the application with status 0, once the delegate's applicationShouldTerminate agrees
  // where the platform asks it.
  virtual void terminate() = 0;

  // A window with buffered backing, created at once (not deferred).
  virtual std::unique_ptr<Window> createWindow(Rect contentRect, WindowStyle style) = 0;

  // A configuration with a new non-persistent website data store: no cookies or storage shared with
  // any browser or earlier run.
  virtual std::unique_ptr<WebViewConfiguration> makeNonPersistentConfiguration() = 0;
  virtual std::unique_ptr<WebView> createWebView(Rect frame, WebViewConfiguration& configuration) = 0;

  // A repeating timer on the main thread's event loop, already scheduled.
  virtual std::unique_ptr<RepeatingTimer> scheduleRepeatingTimer(std::chrono::milliseconds interval,
                                                                 std::function<void()> callback) = 0;

  // The dictionary as compact JSON text, or nullopt when it cannot be serialised or is not UTF-8.
  virtual std::optional<std::string> jsonString(const CookieDictionary& dictionary) = 0;

  // Writes `line` and a line end to standard output and flushes it.
  virtual void writeLineToStdout(std::string_view line) = 0;
  // Ends the process at once with `status`.
  virtual void exitProcess(int status) = 0;
};

}  // namespace login
