// The macOS desktop backend: an AppKit window holding a WKWebView with a non-persistent website data
// store. Each call maps onto one AppKit or WebKit call; every decision lives in LoginAppDelegate.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <WebKit/WebKit.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "login/cookie_json.h"
#include "login/desktop_platform.h"

// Objective-C objects that pass AppKit's and WebKit's delegate callbacks on to the C++ roles. They
// hold the C++ delegates weakly, as AppKit and WebKit hold their own delegates.
@interface BLXApplicationDelegate : NSObject <NSApplicationDelegate>
- (instancetype)initWithDelegate:(std::weak_ptr<login::ApplicationDelegate>)delegate;
@end

@implementation BLXApplicationDelegate {
  std::weak_ptr<login::ApplicationDelegate> _delegate;
}
- (instancetype)initWithDelegate:(std::weak_ptr<login::ApplicationDelegate>)delegate {
  if ((self = [super init])) _delegate = std::move(delegate);
  return self;
}
- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  if (auto delegate = _delegate.lock()) delegate->applicationDidFinishLaunching();
}
// Every quit comes here: the program's own terminate after success, and Quit from the menu, the
// Dock or a logout, which the C++ delegate turns into the window-closed ending.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  auto delegate = _delegate.lock();
  return !delegate || delegate->applicationShouldTerminate() ? NSTerminateNow : NSTerminateCancel;
}
@end

@interface BLXWindowDelegate : NSObject <NSWindowDelegate>
- (instancetype)initWithDelegate:(std::weak_ptr<login::WindowDelegate>)delegate;
@end

@implementation BLXWindowDelegate {
  std::weak_ptr<login::WindowDelegate> _delegate;
}
- (instancetype)initWithDelegate:(std::weak_ptr<login::WindowDelegate>)delegate {
  if ((self = [super init])) _delegate = std::move(delegate);
  return self;
}
- (void)windowWillClose:(NSNotification*)notification {
  if (auto delegate = _delegate.lock()) delegate->windowWillClose();
}
@end

@interface BLXNavigationDelegate : NSObject <WKNavigationDelegate>
- (instancetype)initWithDelegate:(std::weak_ptr<login::NavigationDelegate>)delegate;
@end

@implementation BLXNavigationDelegate {
  std::weak_ptr<login::NavigationDelegate> _delegate;
}
- (instancetype)initWithDelegate:(std::weak_ptr<login::NavigationDelegate>)delegate {
  if ((self = [super init])) _delegate = std::move(delegate);
  return self;
}
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  if (auto delegate = _delegate.lock()) delegate->webViewDidFinishNavigation();
}
@end

namespace login {
namespace {

std::string toString(NSString* text) {
  const char* utf8 = text.UTF8String;
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

NSString* toNSString(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

NSRect toNSRect(Rect rect) { return NSMakeRect(rect.x, rect.y, rect.width, rect.height); }

void addItem(NSMenu* menu, NSString* title, SEL action, NSString* key,
             NSEventModifierFlags modifiers = NSEventModifierFlagCommand) {
  NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:title action:action keyEquivalent:key];
  item.keyEquivalentModifierMask = modifiers;
  [menu addItem:item];
}

NSMenu* addSubmenu(NSMenu* bar, NSString* title) {
  NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:title action:NULL keyEquivalent:@""];
  NSMenu* menu = [[NSMenu alloc] initWithTitle:title];
  holder.submenu = menu;
  [bar addItem:holder];
  return menu;
}

// An application without a main menu has no key equivalents at all: Cmd-Q and Cmd-W do nothing, and
// Cmd-C, Cmd-V and the rest never reach the web view, so a password could not be pasted into the
// sign-in page. The items have no target: each action goes up the responder chain from the key
// window's first responder (the web view), the window, the application.
NSMenu* makeMainMenu() {
  NSMenu* bar = [[NSMenu alloc] initWithTitle:@""];
  NSString* name = [NSProcessInfo processInfo].processName;

  NSMenu* application = addSubmenu(bar, name);
  addItem(application, [@"Quit " stringByAppendingString:name], @selector(terminate:), @"q");

  NSMenu* file = addSubmenu(bar, @"File");
  addItem(file, @"Close", @selector(performClose:), @"w");

  NSMenu* edit = addSubmenu(bar, @"Edit");
  addItem(edit, @"Undo", @selector(undo:), @"z");
  addItem(edit, @"Redo", @selector(redo:), @"z", NSEventModifierFlagCommand | NSEventModifierFlagShift);
  [edit addItem:[NSMenuItem separatorItem]];
  addItem(edit, @"Cut", @selector(cut:), @"x");
  addItem(edit, @"Copy", @selector(copy:), @"c");
  addItem(edit, @"Paste", @selector(paste:), @"v");
  addItem(edit, @"Select All", @selector(selectAll:), @"a");
  return bar;
}

class MacConfiguration final : public WebViewConfiguration {
 public:
  MacConfiguration() : configuration_([[WKWebViewConfiguration alloc] init]) {
    configuration_.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
  }
  WKWebViewConfiguration* configuration() const { return configuration_; }

 private:
  WKWebViewConfiguration* configuration_;
};

class MacCookieStore final : public CookieStore {
 public:
  explicit MacCookieStore(WKHTTPCookieStore* store) : store_(store) {}

  // WebKit answers on the main thread.
  void getAllCookies(std::function<void(std::vector<Cookie>)> completion) override {
    auto answer = std::make_shared<std::function<void(std::vector<Cookie>)>>(std::move(completion));
    [store_ getAllCookies:^(NSArray<NSHTTPCookie*>* cookies) {
      std::vector<Cookie> out;
      for (NSHTTPCookie* cookie in cookies) {
        out.push_back({toString(cookie.name), toString(cookie.value),
                       cookie.domain != nil ? std::optional<std::string>(toString(cookie.domain)) : std::nullopt});
      }
      (*answer)(std::move(out));
    }];
  }

 private:
  WKHTTPCookieStore* store_;
};

class MacWebView final : public WebView {
 public:
  MacWebView(Rect frame, MacConfiguration& configuration)
      : view_([[WKWebView alloc] initWithFrame:toNSRect(frame) configuration:configuration.configuration()]),
        // The web view works on its own copy of the configuration; its data store is the one whose
        // cookies the page sets.
        cookieStore_(view_.configuration.websiteDataStore.httpCookieStore) {}

  NSView* view() const { return view_; }

  void setAutoresizesWithWindow() override { view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable; }
  void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override {
    navigationDelegate_ = [[BLXNavigationDelegate alloc] initWithDelegate:std::move(delegate)];
    view_.navigationDelegate = navigationDelegate_;
  }
  void setCustomUserAgent(const std::string& userAgent) override { view_.customUserAgent = toNSString(userAgent); }
  void loadURL(const std::string& url) override {
    NSURL* address = [NSURL URLWithString:toNSString(url)];
    if (address != nil) [view_ loadRequest:[NSURLRequest requestWithURL:address]];
  }

  std::optional<PageURL> currentURL() const override {
    NSURL* url = view_.URL;
    if (url == nil) return std::nullopt;
    // NSURLComponents keeps a trailing "/" that NSURL.path drops, so "/web/" reads the same as on
    // the other platforms.
    NSURLComponents* parts = [NSURLComponents componentsWithURL:url resolvingAgainstBaseURL:YES];
    PageURL page;
    page.scheme = toString(url.scheme);
    if (url.host.length > 0) page.host = toString(url.host);
    page.path = toString(parts != nil ? parts.path : url.path);
    return page;
  }

  CookieStore& httpCookieStore() override { return cookieStore_; }

 private:
  WKWebView* view_;
  MacCookieStore cookieStore_;
  BLXNavigationDelegate* navigationDelegate_ = nil;  // WKWebView holds its delegate weakly
};

class MacWindow final : public Window {
 public:
  MacWindow(Rect contentRect, WindowStyle style)
      : window_([[NSWindow alloc] initWithContentRect:toNSRect(contentRect)
                                            styleMask:styleMask(style)
                                              backing:NSBackingStoreBuffered
                                                defer:NO]) {
    // This object owns the window; AppKit's own release on close would free it under us.
    window_.releasedWhenClosed = NO;
  }
  ~MacWindow() override { window_.delegate = nil; }
  MacWindow(const MacWindow&) = delete;
  MacWindow& operator=(const MacWindow&) = delete;

  void setTitle(const std::string& title) override { window_.title = toNSString(title); }
  void center() override { [window_ center]; }
  void setDelegate(std::weak_ptr<WindowDelegate> delegate) override {
    windowDelegate_ = [[BLXWindowDelegate alloc] initWithDelegate:std::move(delegate)];
    window_.delegate = windowDelegate_;
  }
  void setContentView(WebView& view) override { window_.contentView = dynamic_cast<MacWebView&>(view).view(); }
  void makeKeyAndOrderFront() override { [window_ makeKeyAndOrderFront:nil]; }
  void close() override { [window_ close]; }

 private:
  static NSWindowStyleMask styleMask(WindowStyle style) {
    NSWindowStyleMask mask = 0;
    if (style.titled) mask |= NSWindowStyleMaskTitled;
    if (style.closable) mask |= NSWindowStyleMaskClosable;
    if (style.miniaturizable) mask |= NSWindowStyleMaskMiniaturizable;
    if (style.resizable) mask |= NSWindowStyleMaskResizable;
    return mask;
  }

  NSWindow* window_;
  BLXWindowDelegate* windowDelegate_ = nil;  // NSWindow holds its delegate weakly
};

class MacRepeatingTimer final : public RepeatingTimer {
 public:
  // In the common modes, not only the default one: the poll must go on while the user resizes the
  // window or holds a menu open, when the run loop runs in a tracking mode.
  MacRepeatingTimer(std::chrono::milliseconds interval, std::function<void()> callback)
      : timer_([NSTimer timerWithTimeInterval:static_cast<double>(interval.count()) / 1000.0
                                      repeats:YES
                                        block:^(NSTimer*) {
                                          callback();
                                        }]) {
    [[NSRunLoop mainRunLoop] addTimer:timer_ forMode:NSRunLoopCommonModes];
  }
  void invalidate() override { [timer_ invalidate]; }

 private:
  NSTimer* timer_;
};

class MacPlatform final : public Platform {
 public:
  // Standard output carries the one result line and nothing else, yet AppKit, WebKit and the web
  // content processes it starts may write there. So the real standard output moves to a private
  // descriptor that children do not inherit, and descriptor 1 becomes a copy of standard error.
  MacPlatform() : resultFd_(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) { dup2(STDERR_FILENO, STDOUT_FILENO); }
  ~MacPlatform() override {
    if (resultFd_ >= 0) close(resultFd_);
  }
  MacPlatform(const MacPlatform&) = delete;
  MacPlatform& operator=(const MacPlatform&) = delete;

  int run(std::shared_ptr<ApplicationDelegate> delegate) override {
    @autoreleasepool {
      NSApplication* application = [NSApplication sharedApplication];
      applicationDelegate_ = [[BLXApplicationDelegate alloc] initWithDelegate:delegate];
      application.delegate = applicationDelegate_;
      application.mainMenu = makeMainMenu();
      [application run];
    }
    return 0;
  }

  void setActivationPolicyRegular() override { [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular]; }

  void activateIgnoringOtherApps() override {
    // Deprecated from macOS 14 in favour of cooperative activation, but a window the user has just
    // asked for must come to the front.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
  }

  void terminate() override { [NSApp terminate:nil]; }

  std::unique_ptr<Window> createWindow(Rect contentRect, WindowStyle style) override {
    return std::make_unique<MacWindow>(contentRect, style);
  }

  std::unique_ptr<WebViewConfiguration> makeNonPersistentConfiguration() override {
    return std::make_unique<MacConfiguration>();
  }

  std::unique_ptr<WebView> createWebView(Rect frame, WebViewConfiguration& configuration) override {
    return std::make_unique<MacWebView>(frame, dynamic_cast<MacConfiguration&>(configuration));
  }

  std::unique_ptr<RepeatingTimer> scheduleRepeatingTimer(std::chrono::milliseconds interval,
                                                         std::function<void()> callback) override {
    return std::make_unique<MacRepeatingTimer>(interval, std::move(callback));
  }

  std::optional<std::string> jsonString(const CookieDictionary& dictionary) override { return compactJSON(dictionary); }

  void writeLineToStdout(std::string_view line) override {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    while (resultFd_ >= 0 && written < text.size()) {
      ssize_t n = write(resultFd_, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }

  // At once: WebKit's threads and web content processes are still running and nothing is left to
  // save, so no exit handlers or destructors run under them.
  void exitProcess(int status) override {
    std::fflush(stderr);
    _exit(status);
  }

 private:
  int resultFd_;
  BLXApplicationDelegate* applicationDelegate_ = nil;  // NSApplication holds its delegate weakly
};

}  // namespace

std::unique_ptr<Platform> makeDesktopPlatform() {
  // Without a window server (a login over ssh, a daemon context) AppKit cannot connect and ends the
  // process on its own; the session dictionary exists only inside a graphical login session.
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) {
    std::fputs("brindlex-google-login: cannot reach the window server\n", stderr);
    return nullptr;
  }
  CFRelease(session);
  return std::make_unique<MacPlatform>();
}

}  // namespace login
