// An in-memory platform for the sign-in logic: the test decides when pages finish loading, when the
// timer fires, in which order cookie answers arrive and when the user closes the window.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/platform.h"

namespace login {

class TestPlatform final : public Platform {
 public:
  TestPlatform() = default;
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  // --- Platform ---
  // Calls applicationDidFinishLaunching and returns at once; the test then drives the "event loop".
  int run(std::shared_ptr<ApplicationDelegate> delegate) override;
  void setActivationPolicyRegular() override;
  void activateIgnoringOtherApps() override;
  void terminate() override;
  std::unique_ptr<Window> createWindow(Rect contentRect, WindowStyle style) override;
  std::unique_ptr<WebViewConfiguration> makeNonPersistentConfiguration() override;
  std::unique_ptr<WebView> createWebView(Rect frame, WebViewConfiguration& configuration) override;
  std::unique_ptr<RepeatingTimer> scheduleRepeatingTimer(std::chrono::milliseconds interval,
                                                         std::function<void()> callback) override;
  std::optional<std::string> jsonString(const CookieDictionary& dictionary) override;
  void writeLineToStdout(std::string_view line) override;
  void exitProcess(int status) override;

  // --- Driving ---
  // The page moves to `page` and its navigation finishes.
  void finishNavigation(PageURL page);
  // The page moves to `page` without a finished navigation (a redirect still under way).
  void moveTo(PageURL page);
  // What the cookie store holds from now on.
  void setCookies(std::vector<Cookie> cookies);
  // Answers the `index`-th open cookie request (in the order asked) with the store's current
  // content. Later requests keep their place relative to each other.
  void answerCookieRequest(std::size_t index);
  std::size_t pendingCookieRequests() const { return pending_.size(); }
  // Every timer still scheduled fires once.
  void tick();
  // The user presses the window's close button.
  void userClosesWindow();
  // The user quits the application (its menu, the Dock, a logout): the platform asks the delegate
  // whether it may end, as for the program's own terminate.
  void userQuits();

  // --- What the logic did ---
  // Calls on the platform objects in order, as short text lines ("window.setTitle <title>").
  const std::vector<std::string>& operations() const { return operations_; }
  const std::string& standardOutput() const { return stdout_; }
  // Every status the program ended with, in order: exitProcess(n), and 0 for each terminate or quit
  // the delegate let through.
  const std::vector<int>& endStatuses() const { return endStatuses_; }
  bool windowOpen() const { return windowOpen_; }
  std::size_t runningTimers() const;

 private:
  class TestWindow;
  class TestWebView;
  class TestCookieStore;
  class TestTimer;
  struct ScheduledTimer {
    std::function<void()> callback;
    std::shared_ptr<bool> valid;
  };

  void log(std::string line) { operations_.push_back(std::move(line)); }
  void endUnlessCancelled();

  std::vector<std::string> operations_;
  std::string stdout_;
  std::vector<int> endStatuses_;

  std::weak_ptr<ApplicationDelegate> applicationDelegate_;
  bool windowOpen_ = false;
  std::weak_ptr<WindowDelegate> windowDelegate_;
  std::weak_ptr<NavigationDelegate> navigationDelegate_;
  std::optional<PageURL> currentURL_;
  std::vector<Cookie> cookies_;
  std::vector<std::function<void(std::vector<Cookie>)>> pending_;
  std::vector<ScheduledTimer> timers_;
};

}  // namespace login
