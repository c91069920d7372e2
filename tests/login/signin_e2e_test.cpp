// The sign-in window end to end in its real web view: login_gui_signin_program (the shipped
// program's objects with the test network set-up) under a private Xvfb, against local HTTPS and
// HTTP servers that play the sign-in pages and the web client's host under their real names. Each
// step's screen goes to the test's output folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connect_proxy.h"
#include "local_sites.h"
#include "login/cookie_rules.h"
#include "login/login_app_delegate.h"
#include "quolink/session/settings.h"
#include "subprocess.h"
#include "test_certificate.h"
#include "x_display.h"

namespace logintest {
namespace {

using namespace std::chrono_literals;

// Generous: WebKit starts three processes, and the machine may be busy with other tests.
constexpr std::chrono::milliseconds kStepDeadline = 60s;

const std::string kWebClientHost(quolink::kWebClientHost);
const std::string kWebClientOrigin(quolink::kWebClientOrigin);
const std::string kSignInPage(quolink::kSignInPageURL);
// The sign-in host: kSignInPageURL's authority.
const std::string kSignInHost = kSignInPage.substr(8, kSignInPage.find('/', 8) - 8);
const std::string kSignInOrigin = "https://" + kSignInHost;
// A host that only looks like the web client's.
const std::string kLookAlikeHost = kWebClientHost + ".evil.example";

// Colours of the pages, so the test can tell from the screen which one the window shows.
constexpr std::uint32_t kSignInColour = 0x1a73e8;
constexpr std::uint32_t kWebClientColour = 0x188038;
constexpr std::uint32_t kLookAlikeColour = 0xc5221f;
constexpr std::uint32_t kPlainHttpColour = 0xf9ab00;

std::string hex(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", rgb);
  return text;
}

// The cookies of the sign-in: the account's on the account cookie domain (some HttpOnly, one
// host-only on the sign-in host), the web client's own host-only on its host. Names outside the wanted list come along
// and must be dropped.
const std::vector<std::string> kSignInPageCookies = {
    "SID=account-sid; Domain=.google.com; Path=/; Secure",
    "HSID=account-hsid; Domain=.google.com; Path=/; HttpOnly",
    "SSID=account-ssid; Domain=.google.com; Path=/; Secure; HttpOnly",
    "APISID=account-apisid; Domain=.google.com; Path=/",
    "SAPISID=account-sapisid; Domain=.google.com; Path=/; Secure",
    "__Secure-1PSID=account-1psid; Domain=.google.com; Path=/; Secure; HttpOnly",
    "__Secure-3PAPISID=account-3papisid; Domain=.google.com; Path=/; Secure; SameSite=None",
    "SIDCC=signin-host-sidcc; Path=/; Secure",
    "LSID=signin-host-lsid; Path=/; Secure; HttpOnly",
    "CONSENT=yes; Domain=.google.com; Path=/",
};
const std::vector<std::string> kCheckCookieCookies = {
    "__Secure-1PSIDTS=account-1psidts; Domain=.google.com; Path=/; Secure; HttpOnly",
};
const std::vector<std::string> kWebClientCookies = {
    "OSID=web-osid; Path=/; Secure; HttpOnly",
    "SID=web-sid; Path=/; Secure",
};

// What the completion rule keeps of all that: the wanted names on the two domains, the web
// client's SID over the account's.
const nlohmann::json kExpectedLine = {
    {"APISID", "account-apisid"},
    {"HSID", "account-hsid"},
    {"OSID", "web-osid"},
    {"SAPISID", "account-sapisid"},
    {"SID", "web-sid"},
    {"SIDCC", "signin-host-sidcc"},
    {"SSID", "account-ssid"},
    {"__Secure-1PSID", "account-1psid"},
    {"__Secure-1PSIDTS", "account-1psidts"},
    {"__Secure-3PAPISID", "account-3papisid"},
};

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = std::chrono::steady_clock::now();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    out_ = std::filesystem::path(BRINDLEX_TEST_OUTPUT_DIR) / info->name();
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);

    certificate_ = TestCertificate::Generate({kSignInHost, kWebClientHost, kLookAlikeHost});
    ASSERT_NE(certificate_, nullptr);
    {
      std::ofstream pem(out_ / "certificate.pem");
      pem << certificate_->certificatePEM();
    }
    sites_ = std::make_unique<LocalSites>(*certificate_);
    ASSERT_NE(sites_->httpsPort(), 0);
    ASSERT_NE(sites_->httpPort(), 0);
    proxy_ = std::make_unique<ConnectProxy>(sites_->httpsPort(), sites_->httpPort());
    ASSERT_NE(proxy_->port(), 0);
    display_ = XvfbDisplay::Start();
    ASSERT_NE(display_, nullptr);
    note("display " + display_->name() + " up");
    layOutSignIn();
  }

  void TearDown() override {
    program_.reset();
    // The log of the run, next to the screenshots.
    std::ofstream log(out_ / "requests.txt");
    for (const SiteRequest& request : sites_ ? sites_->requests() : std::vector<SiteRequest>{}) {
      log << request.address << "\n";
    }
    for (const std::string& line : proxy_ ? proxy_->requestLines() : std::vector<std::string>{}) {
      log << "proxy: " << line << "\n";
    }
  }

  // The sign-in pages: the sign-in page sets the account's cookies and waits for the user; then a
  // cookie check on the sign-in host, a stop on the web client's host that sets its own cookies, and
  // the web client's authentication page, which sends the browser on to the conversations. Every cookie arrives before
  // the last redirect. Where the check sends the browser is up to each test (`afterCheck`); by default straight to the
  // web client.
  void layOutSignIn(const std::string& afterCheck = "") {
    sites_->serve(kSignInPage,
                  SiteResponse::page(heldPage("Sign in", hex(kSignInColour), "sign-in"), kSignInPageCookies));
    sites_->serve(kSignInOrigin + "/CheckCookie",
                  SiteResponse::redirect(afterCheck.empty() ? webClientCookieStop() : afterCheck, kCheckCookieCookies));
    sites_->serve(kWebClientOrigin + "/accounts/SetOSID", SiteResponse::redirectToQuery("continue", kWebClientCookies));
    sites_->serve(kWebClientOrigin + "/web/authentication",
                  SiteResponse::redirect(kWebClientOrigin + "/web/conversations"));
    sites_->serve(kWebClientOrigin + "/web/conversations",
                  SiteResponse::page(heldPage("Messages", hex(kWebClientColour), "web-client")));
  }

  std::string webClientCookieStop() const {
    return kWebClientOrigin +
           "/accounts/SetOSID?continue=" + login::percentEncode(kWebClientOrigin + "/web/authentication");
  }

  void startProgram() {
    const std::string shell = findInPath("sh");
    ASSERT_FALSE(shell.empty());
    // Its standard error (WebKit's chatter included) goes to a file, so nothing can fill a pipe.
    for (const char* folder : {"xdg/cache", "xdg/config", "xdg/data"})
      std::filesystem::create_directories(out_ / folder);
    testsupport::SubprocessOptions options;
    options.args = {"-c", "exec \"$0\" 2>\"$1\"", LOGIN_GUI_SIGNIN_PROGRAM_PATH, (out_ / "stderr.txt").string()};
    options.env = {{"DISPLAY", display_->name()},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"BRINDLEX_LOGIN_TEST_PROXY", "http://127.0.0.1:" + std::to_string(proxy_->port())},
                   {"BRINDLEX_LOGIN_TEST_CERTIFICATE", (out_ / "certificate.pem").string()},
                   // Caches and settings stay in the test's folder, not the user's home.
                   {"XDG_CACHE_HOME", (out_ / "xdg/cache").string()},
                   {"XDG_CONFIG_HOME", (out_ / "xdg/config").string()},
                   {"XDG_DATA_HOME", (out_ / "xdg/data").string()},
                   {"GSETTINGS_BACKEND", "memory"}};
    auto started = testsupport::Subprocess::Start(shell, std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    program_ = std::make_unique<testsupport::Subprocess>(std::move(*started));
    note("program started");
    auto window = display_->waitForWindow(std::string(login::kWindowTitle), kStepDeadline);
    ASSERT_TRUE(window) << "no sign-in window appeared";
    window_ = *window;
    note("window appeared");
  }

  // The page holding `gate` is up and the window shows its colour: the program has seen it finish
  // loading. Saves the screen as step `step`. Nothing may have been printed so far, and the window
  // must still be there.
  void expectHeldAt(const std::string& gate, std::uint32_t colour, const std::string& step) {
    if (!sites_->waitForGatePoll(gate, kStepDeadline)) {
      // What the window shows then (an error page names the reason) is the best clue.
      screenshot(step + "-never-ran");
      FAIL() << "the page holding " << gate << " never ran";
    }
    note("the page holding " + gate + " runs");
    std::uint32_t seen = 0;
    const bool shown = display_->waitForCentreColour(window_, colour, kStepDeadline, &seen);
    note("the window shows " + hex(seen));
    screenshot(step);
    ASSERT_TRUE(shown) << "the window shows " << hex(seen) << ", not " << hex(colour);
    expectStillWaiting();
  }

  void expectStillWaiting() {
    auto line = program_->ReadLine(1ms);
    ASSERT_FALSE(line) << "printed early: " << *line;
    EXPECT_TRUE(line.error().Is(testsupport::ErrTimedOut)) << line.error().message();
    EXPECT_FALSE(program_->Wait(1ms)) << "the program ended";
    EXPECT_TRUE(display_->hasWindow(std::string(login::kWindowTitle)));
  }

  // Releases the sign-in page to the cookie check, carrying on the continue address the program
  // gave the sign-in page.
  void submitSignIn() {
    std::string continueAddress;
    for (const SiteRequest& request : sites_->requests()) {
      if (request.address != kSignInPage) continue;
      if (auto found = request.query.find("continue"); found != request.query.end()) continueAddress = found->second;
    }
    sites_->openGate("sign-in", kSignInOrigin + "/CheckCookie?continue=" + login::percentEncode(continueAddress));
  }

  void expectSignedIn() {
    auto line = program_->ReadLine(kStepDeadline);
    ASSERT_TRUE(line) << line.error().message();
    note("printed a line");
    EXPECT_EQ(nlohmann::json::parse(*line, nullptr, false), kExpectedLine) << *line;
    auto status = program_->Wait(kStepDeadline);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0);
    auto rest = program_->ReadAll(kStepDeadline);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "") << "more than one line";
  }

  void screenshot(const std::string& step) {
    EXPECT_TRUE(display_->screenshot((out_ / (step + ".png")).string())) << "screenshot " << step;
    note("screenshot " + step);
  }

  // Progress with the time since the start, on the test's output and in steps.txt, so a run that
  // was ended from outside still shows how far it came.
  void note(const std::string& what) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "[" << elapsed.count() / 1000.0 << " s] " << what;
    const std::string line = text.str();
    std::cout << line << std::endl;
    std::ofstream(out_ / "steps.txt", std::ios::app) << line << "\n";
  }

  bool requested(const std::string& address) const {
    for (const SiteRequest& request : sites_->requests()) {
      if (request.address == address) return true;
    }
    return false;
  }

  std::chrono::steady_clock::time_point started_;
  std::filesystem::path out_;
  std::unique_ptr<TestCertificate> certificate_;
  std::unique_ptr<LocalSites> sites_;
  std::unique_ptr<ConnectProxy> proxy_;
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<testsupport::Subprocess> program_;
  XvfbDisplay::Window window_ = 0;
};

TEST_F(SignInWindow, CookiesArrivingBeforeTheLastRedirectArePrintedOnTheWebClient) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(expectHeldAt("sign-in", kSignInColour, "1-sign-in-page"));

  // The program asked for the real sign-in page, through the proxy, with its query.
  std::vector<SiteRequest> requests = sites_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].address, kSignInPage);
  const std::multimap<std::string, std::string> expectedQuery = {
      {"continue", kWebClientOrigin + "/web/authentication"}, {"passive", "true"}, {"service", "mail"}};
  EXPECT_EQ(requests[0].query, expectedQuery);
  const std::vector<std::string> proxied = proxy_->requestLines();
  ASSERT_FALSE(proxied.empty());
  EXPECT_EQ(proxied[0], "CONNECT " + kSignInHost + ":443 HTTP/1.1");

  ASSERT_NO_FATAL_FAILURE(submitSignIn());
  ASSERT_NO_FATAL_FAILURE(expectSignedIn());
  screenshot("2-after-exit");
  EXPECT_TRUE(requested(kWebClientOrigin + "/accounts/SetOSID"));
  EXPECT_FALSE(display_->hasWindow(std::string(login::kWindowTitle)));
}

TEST_F(SignInWindow, ALookAlikeHostIsNotTheWebClient) {
  // After the check the browser lands on a look-alike of the web client's host, at a web-client
  // path, with the account cookies all there (and one of its own): were it taken for the web client,
  // the program would print then, without the web client's cookies.
  layOutSignIn("https://" + kLookAlikeHost + "/web/conversations");
  sites_->serve("https://" + kLookAlikeHost + "/web/conversations",
                SiteResponse::page(heldPage("Look-alike", hex(kLookAlikeColour), "look-alike"),
                                   {"SAPISID=look-alike; Path=/; Secure"}));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(expectHeldAt("sign-in", kSignInColour, "1-sign-in-page"));
  ASSERT_NO_FATAL_FAILURE(submitSignIn());
  ASSERT_NO_FATAL_FAILURE(expectHeldAt("look-alike", kLookAlikeColour, "2-look-alike-host"));

  // The program is still waiting; on the real web client it signs in with the real cookies only.
  sites_->openGate("look-alike", webClientCookieStop());
  ASSERT_NO_FATAL_FAILURE(expectSignedIn());
  screenshot("3-after-exit");
}

TEST_F(SignInWindow, ThePlainHttpWebClientIsNotExamined) {
  const std::string plainWebClient = "http://" + kWebClientHost + "/web/conversations";
  layOutSignIn(plainWebClient);
  sites_->serve(plainWebClient,
                SiteResponse::page(heldPage("Messages over http", hex(kPlainHttpColour), "plain-http")));
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(expectHeldAt("sign-in", kSignInColour, "1-sign-in-page"));
  ASSERT_NO_FATAL_FAILURE(submitSignIn());
  ASSERT_NO_FATAL_FAILURE(expectHeldAt("plain-http", kPlainHttpColour, "2-plain-http-web-client"));

  sites_->openGate("plain-http", webClientCookieStop());
  ASSERT_NO_FATAL_FAILURE(expectSignedIn());
  screenshot("3-after-exit");
}

TEST_F(SignInWindow, ClosingTheWindowMidWayEndsWithTwoAndPrintsNothing) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_NO_FATAL_FAILURE(expectHeldAt("sign-in", kSignInColour, "1-sign-in-page"));
  ASSERT_TRUE(display_->requestClose(window_));
  auto status = program_->Wait(kStepDeadline);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 2);
  auto printed = program_->ReadAll(kStepDeadline);
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, "");
  screenshot("2-after-close");
  EXPECT_FALSE(requested(kWebClientOrigin + "/accounts/SetOSID"));
}

}  // namespace
}  // namespace logintest
