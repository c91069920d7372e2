// The web as the sign-in window sees it in the end-to-end tests: an HTTPS server and a plain-HTTP
// server on loopback that answer for any host name (the proxy brings the real names to them), with
// the pages, redirects and cookies a test lays out, a log of every request, and gates: a held page
// keeps polling its gate and moves on only once the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_certificate.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace logintest {

struct SiteResponse {
  int status = 200;
  std::string location;                 // for a redirect
  std::string locationFromQuery;        // or: redirect to the value of this query parameter
  std::vector<std::string> setCookies;  // one Set-Cookie header each
  std::string html;

  static SiteResponse page(std::string html, std::vector<std::string> setCookies = {});
  static SiteResponse redirect(std::string location, std::vector<std::string> setCookies = {});
  static SiteResponse redirectToQuery(std::string parameter, std::vector<std::string> setCookies = {});
};

struct SiteRequest {
  std::string address;  // scheme://host/path, no query
  std::multimap<std::string, std::string> query;
};

// A page of one colour that polls the gate `gate` of its own host every 100 ms and goes wherever
// the opened gate points.
std::string heldPage(const std::string& title, const std::string& colour, const std::string& gate);

class LocalSites {
 public:
  explicit LocalSites(const TestCertificate& certificate);
  ~LocalSites();
  LocalSites(const LocalSites&) = delete;
  LocalSites& operator=(const LocalSites&) = delete;

  // 0 when a server could not be opened.
  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }

  // Answers GET `address` ("https://accounts.google.com/ServiceLogin", any query) with `response`.
  void serve(const std::string& address, SiteResponse response);
  // The held page polling `gate` now goes to `address`.
  void openGate(const std::string& gate, const std::string& address);

  // Wait until the page holding `gate` polled it, that is, it was loaded and its script runs.
  bool waitForGatePoll(const std::string& gate, std::chrono::milliseconds deadline);
  // Every request but the gate polls, in arrival order.
  std::vector<SiteRequest> requests() const;

 private:
  void handle(const std::string& scheme, const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, SiteResponse> pages_;
  std::map<std::string, std::string> openGates_;
  std::map<std::string, int> gatePolls_;
  std::vector<SiteRequest> requests_;

  std::unique_ptr<httplib::Server> https_;
  std::unique_ptr<httplib::Server> http_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
  std::thread httpsThread_;
  std::thread httpThread_;
};

}  // namespace logintest
