// The two servers of the end-to-end tests, on cpp-httplib.
#include "local_sites.h"

#include <httplib.h>

#include <utility>

namespace logintest {
namespace {

// Runs an HTTPS and a plain HTTP server on loopback and sends every GET on either to one handler.
// A test registers pages with serve, and handle finds them by full address and records each page
// request. Gates hold a page back: the script from heldPage keeps polling a gate until openGate
// gives it an address to go to, and waitForGatePoll tells the test that polling has begun. Test
// threads and server workers share this state under one mutex.
std::string lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// The host of the Host header, without a port.
std::string requestHost(const httplib::Request& request) {
  // Host names ignore case but the page lookup does not, so "Site.Test:8443" is reduced to
  // "site.test".
  std::string host = lower(request.get_header_value("Host"));
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
  return host;
}

// A request that reached the HTTP server through the proxy carries an absolute-form target
// ("http://host/path"); the path is what follows the authority.
std::string requestPath(const httplib::Request& request) {
  const std::string& path = request.path;
  if (!path.starts_with("http://") && !path.starts_with("https://")) return path;
  const auto slash = path.find('/', path.find("//") + 2);
  return slash == std::string::npos ? "/" : path.substr(slash);
}

// Binds on the calling thread, so the port is known on return, and serves on the new one. If
// binding fails, the port is 0 and no thread starts. The thread holds a reference to the server,
// which therefore has to outlive it.
void startServer(httplib::Server& server, int& port, std::thread& thread) {
  // Enough workers for the web view's parallel connections, so no request waits for a keep-alive
  // connection of another to time out.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An idle connection gives its worker back after two seconds.
  server.set_keep_alive_timeout(2);
  // A busy machine can stall the web view for seconds; that must not cost it a connection.
  server.set_read_timeout(30);
  server.set_write_timeout(30);
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    port = 0;
    return;
  }
  // The socket already listens; connections made before the loop starts wait in its backlog.
  thread = std::thread([&server] { server.listen_after_bind(); });
}

}  // namespace

SiteResponse SiteResponse::page(std::string html, std::vector<std::string> setCookies) {
  SiteResponse response;
  response.html = std::move(html);
  response.setCookies = std::move(setCookies);
  return response;
}

SiteResponse SiteResponse::redirect(std::string location, std::vector<std::string> setCookies) {
  SiteResponse response;
  response.status = 302;
  response.location = std::move(location);
  response.setCookies = std::move(setCookies);
  return response;
}

// Only the parameter's name is stored here; handle reads its value from each request, so one
// registered page can redirect to different targets.
SiteResponse SiteResponse::redirectToQuery(std::string parameter, std::vector<std::string> setCookies) {
  SiteResponse response;
  response.status = 302;
  response.locationFromQuery = std::move(parameter);
  response.setCookies = std::move(setCookies);
  return response;
}

// Builds a page that asks its gate for an address and goes there once the answer is not empty. A
// failed fetch is swallowed and tried again. The 100 ms pause starts after each answer, so one
// page never has two polls under way.
std::string heldPage(const std::string& title, const std::string& colour, const std::string& gate) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>html,body{margin:0;height:100%;background:" + colour +
         "}h1{margin:0;padding:24px;font:28px sans-serif;color:#fff}</style></head><body><h1>" + title +
         "</h1><script>\n"
         "(async () => {\n"
         "  for (;;) {\n"
         "    try {\n"
         "      const next = await (await fetch('/gate/" +
         gate +
         "', {cache: 'no-store'})).text();\n"
         "      if (next) { location.href = next; return; }\n"
         "    } catch (e) {}\n"
         "    await new Promise(resolve => setTimeout(resolve, 100));\n"
         "  }\n"
         "})();\n"
         "</script></body></html>";
}

// The handlers are registered before the servers start, so the first request already finds them.
// With an unusable certificate the HTTPS server is not started, while the HTTP one still is.
LocalSites::LocalSites(const TestCertificate& certificate)
    : https_(std::make_unique<httplib::SSLServer>(certificate.certificate(), certificate.key())),
      http_(std::make_unique<httplib::Server>()) {
  https_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle("https", request, response);
  });
  http_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle("http", request, response);
  });
  if (https_->is_valid()) startServer(*https_, httpsPort_, httpsThread_);
  startServer(*http_, httpPort_, httpThread_);
}

// Both servers are told to stop before either thread is joined. The joins must finish before the
// members are destroyed, because the handlers use this object.
LocalSites::~LocalSites() {
  https_->stop();
  http_->stop();
  if (httpsThread_.joinable()) httpsThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
}

void LocalSites::serve(const std::string& address, SiteResponse response) {
  std::lock_guard lock(mutex_);
  pages_[address] = std::move(response);
}

// Nobody is notified, because the held page learns of the opening at its next poll. An empty
// address would read as a closed gate.
void LocalSites::openGate(const std::string& gate, const std::string& address) {
  std::lock_guard lock(mutex_);
  openGates_[gate] = address;
}

// Polls are counted from the start and never reset, so this returns true at once if the gate was
// polled earlier, and false when the deadline passes without a poll. The wait releases the mutex,
// which lets handle count polls meanwhile.
bool LocalSites::waitForGatePoll(const std::string& gate, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return gatePolls_[gate] > 0; });
}

std::vector<SiteRequest> LocalSites::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalSites::handle(const std::string& scheme, const httplib::Request& request, httplib::Response& response) {
  const std::string path = requestPath(request);
  response.set_header("Cache-Control", "no-store");

  // Held until the response is filled in, so a page found below cannot be replaced by serve while
  // it is being read.
  std::lock_guard lock(mutex_);
  if (path.starts_with("/gate/")) {
    // "/gate/" has six characters, so "/gate/login" gives "login". Gate polls return before the
    // recording step and never appear in requests().
    const std::string gate = path.substr(6);
    ++gatePolls_[gate];
    changed_.notify_all();
    const auto open = openGates_.find(gate);
    response.set_content(open == openGates_.end() ? "" : open->second, "text/plain");
    return;
  }

  SiteRequest record{scheme + "://" + requestHost(request) + path, {}};
  for (const auto& [key, value] : request.params) record.query.emplace(key, value);
  // Recorded before the lookup, so a test also sees requests for addresses that end in a 404.
  requests_.push_back(record);
  changed_.notify_all();

  const auto page = pages_.find(record.address);
  if (page == pages_.end()) {
    response.status = 404;
    response.set_content("not served here", "text/plain");
    return;
  }
  response.status = page->second.status;
  // set_header adds a header and does not replace one of the same name, so each cookie gets a
  // Set-Cookie line of its own.
  for (const std::string& cookie : page->second.setCookies) response.set_header("Set-Cookie", cookie);
  if (!page->second.location.empty()) response.set_header("Location", page->second.location);
  if (!page->second.locationFromQuery.empty()) {
    // With the parameter "next", a request ending in "?next=/done" is redirected to "/done".
    response.set_header("Location", request.get_param_value(page->second.locationFromQuery.c_str()));
  }
  response.set_content(page->second.html, "text/html; charset=utf-8");
}

}  // namespace logintest
