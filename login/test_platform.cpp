// The in-memory platform: platform objects that record what they are asked and call back only when
// the test says so.
#include "login/test_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "login/cookie_json.h"

namespace login {
namespace {

// Stands in for a desktop platform by recording calls as text and keeping every callback until the
// test releases it. The window, web view, cookie store and timer objects hold only a reference to
// their TestPlatform, which must outlive them, and write to its one log. Delegates, open cookie
// requests, the current URL and timers live in the platform itself. The program fills that state
// through the interface, and the driving methods later read it and call back synchronously on the
// test's thread.
std::string describe(Rect r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.width, r.height); }

// Each flag brings its own leading space, so the result can follow the rectangle directly: "0,0
// 800x600" becomes "0,0 800x600 titled closable". With no flag set nothing is appended.
std::string describe(WindowStyle s) {
  std::string out;
  if (s.titled) out += " titled";
  if (s.closable) out += " closable";
  if (s.miniaturizable) out += " miniaturizable";
  if (s.resizable) out += " resizable";
  return out;
}

// Marks the configurations this platform made, so a web view can tell it got one of them.
class TestConfiguration final : public WebViewConfiguration {};

}  // namespace

class TestPlatform::TestCookieStore final : public CookieStore {
 public:
  explicit TestCookieStore(TestPlatform& platform) : platform_(platform) {}
  void getAllCookies(std::function<void(std::vector<Cookie>)> completion) override {
    platform_.log("cookieStore.getAllCookies");
    // The completion is queued in the platform, not in the store, so it can still be answered
    // after the web view that owns the store is gone.
    platform_.pending_.push_back(std::move(completion));
  }

 private:
  TestPlatform& platform_;
};

class TestPlatform::TestWebView final : public WebView {
 public:
  explicit TestWebView(TestPlatform& platform) : platform_(platform), store_(platform) {}
  void setAutoresizesWithWindow() override { platform_.log("webView.setAutoresizesWithWindow"); }
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override {
    platform_.log("webView.setNavigationDelegate");
    platform_.navigationDelegate_ = std::move(delegate);
  }
  void setCustomUserAgent(const std::string& userAgent) override {
    platform_.log("webView.setCustomUserAgent " + userAgent);
  }
  // Loading is only logged: currentURL() keeps its old value, empty at first, until the test calls
  // finishNavigation or moveTo.
  void loadURL(const std::string& url) override { platform_.log("webView.loadURL " + url); }
  std::optional<PageURL> currentURL() const override { return platform_.currentURL_; }
  CookieStore& httpCookieStore() override { return store_; }

 private:
  TestPlatform& platform_;
  TestCookieStore store_;
};

class TestPlatform::TestWindow final : public Window {
 public:
  explicit TestWindow(TestPlatform& platform) : platform_(platform) {}
  void setTitle(const std::string& title) override { platform_.log("window.setTitle " + title); }
  void center() override { platform_.log("window.center"); }
  void setDelegate(std::weak_ptr<WindowDelegate> delegate) override {
    platform_.log("window.setDelegate");
    platform_.windowDelegate_ = std::move(delegate);
  }
  void setContentView(WebView&) override { platform_.log("window.setContentView"); }
  void makeKeyAndOrderFront() override {
    platform_.log("window.makeKeyAndOrderFront");
    platform_.windowOpen_ = true;
  }
  void close() override {
    platform_.log("window.close");
    if (!platform_.windowOpen_) return;
    // Cleared before the delegate runs, so a close() made from within windowWillClose is logged
    // but returns early and does not notify again.
    platform_.windowOpen_ = false;
    // Like a desktop window, the delegate hears of the close while it happens.
    if (auto delegate = platform_.windowDelegate_.lock()) delegate->windowWillClose();
  }

 private:
  TestPlatform& platform_;
};

// Shares the `valid` flag with the platform's timer entry. Only invalidate() stops the timer;
// destroying this handle leaves it running.
class TestPlatform::TestTimer final : public RepeatingTimer {
 public:
  TestTimer(TestPlatform& platform, std::shared_ptr<bool> valid) : platform_(platform), valid_(std::move(valid)) {}
  void invalidate() override {
    platform_.log("timer.invalidate");
    *valid_ = false;
  }

 private:
  TestPlatform& platform_;
  std::shared_ptr<bool> valid_;
};

int TestPlatform::run(std::shared_ptr<ApplicationDelegate> delegate) {
  log("app.run");
  applicationDelegate_ = delegate;
  delegate->applicationDidFinishLaunching();
  return 0;
}

void TestPlatform::setActivationPolicyRegular() { log("app.setActivationPolicyRegular"); }
void TestPlatform::activateIgnoringOtherApps() { log("app.activateIgnoringOtherApps"); }

void TestPlatform::terminate() {
  log("app.terminate");
  endUnlessCancelled();
}

void TestPlatform::userQuits() { endUnlessCancelled(); }

// As a desktop application does: the delegate may cancel the quit; a delegate that is gone cannot.
void TestPlatform::endUnlessCancelled() {
  auto delegate = applicationDelegate_.lock();
  if (!delegate || delegate->applicationShouldTerminate()) endStatuses_.push_back(0);
}

std::unique_ptr<Window> TestPlatform::createWindow(Rect contentRect, WindowStyle style) {
  log("app.createWindow " + describe(contentRect) + describe(style));
  return std::make_unique<TestWindow>(*this);
}

std::unique_ptr<WebViewConfiguration> TestPlatform::makeNonPersistentConfiguration() {
  log("app.makeNonPersistentConfiguration");
  return std::make_unique<TestConfiguration>();
}

std::unique_ptr<WebView> TestPlatform::createWebView(Rect frame, WebViewConfiguration& configuration) {
  // The check is by type, and comes before the log line so that a refused call leaves no trace.
  if (dynamic_cast<TestConfiguration*>(&configuration) == nullptr) {
    throw std::logic_error("web view configuration was not made by this platform");
  }
  log("app.createWebView " + describe(frame));
  return std::make_unique<TestWebView>(*this);
}

std::unique_ptr<RepeatingTimer> TestPlatform::scheduleRepeatingTimer(std::chrono::milliseconds interval,
                                                                     std::function<void()> callback) {
  // The interval is only logged; tick() fires the timer whatever its length.
  log(fmt::format("app.scheduleRepeatingTimer {}ms", interval.count()));
  auto valid = std::make_shared<bool>(true);
  timers_.push_back({std::move(callback), valid});
  return std::make_unique<TestTimer>(*this, valid);
}

std::optional<std::string> TestPlatform::jsonString(const CookieDictionary& dictionary) {
  return compactJSON(dictionary);
}

void TestPlatform::writeLineToStdout(std::string_view line) {
  // Output is kept apart from the operations log, so its order relative to other calls is not
  // recorded.
  stdout_ += line;
  stdout_ += '\n';
}

void TestPlatform::exitProcess(int status) {
  log(fmt::format("app.exitProcess {}", status));
  endStatuses_.push_back(status);
}

void TestPlatform::finishNavigation(PageURL page) {
  // Set first, so a delegate that asks for currentURL() during the callback sees the new page.
  currentURL_ = std::move(page);
  if (auto delegate = navigationDelegate_.lock()) delegate->webViewDidFinishNavigation();
}

void TestPlatform::moveTo(PageURL page) { currentURL_ = std::move(page); }

void TestPlatform::setCookies(std::vector<Cookie> cookies) { cookies_ = std::move(cookies); }

void TestPlatform::answerCookieRequest(std::size_t index) {
  if (index >= pending_.size()) throw std::out_of_range("no such cookie request");
  // Taken out of the queue before it is called, because the completion may ask for cookies again
  // and grow `pending_`. With requests 0, 1 and 2 open, answering 1 makes the old 2 the new 1.
  auto completion = std::move(pending_[index]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  completion(cookies_);
}

void TestPlatform::tick() {
  // A callback may schedule or invalidate timers; fire the ones due now.
  std::vector<ScheduledTimer> due = timers_;
  // Walks a copy, so a timer scheduled by a callback waits for the next tick. The flag is shared
  // and read just before each call, so a timer invalidated by an earlier callback in this tick
  // stays silent.
  for (const ScheduledTimer& timer : due) {
    if (*timer.valid) timer.callback();
  }
}

void TestPlatform::userClosesWindow() {
  if (!windowOpen_) return;
  // Same order as TestWindow::close(), but unlogged, since the user acted and not the program.
  windowOpen_ = false;
  if (auto delegate = windowDelegate_.lock()) delegate->windowWillClose();
}

std::size_t TestPlatform::runningTimers() const {
  // Invalidated entries stay in `timers_`, so the flags are counted, not the size: three scheduled
  // and one invalidated gives 2.
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const ScheduledTimer& t) { return *t.valid; }));
}

}  // namespace login
