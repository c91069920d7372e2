// A forward proxy for the web view under test, so that it reaches the local servers under the real
// host names without touching name resolution: CONNECT tunnels go to the HTTPS server, plain-http
// requests (absolute-form) to the HTTP server, both on loopback. Hand-written because none of our
// libraries serves as a proxy (cpp-httplib cannot take over a connection after CONNECT); it only
// pipes bytes, the servers behind it do all the HTTP.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace logintest {

class ConnectProxy {
 public:
  ConnectProxy(int httpsPort, int httpPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // 0 when the listener could not be opened.
  int port() const { return port_; }
  // The first line of every request the proxy received ("CONNECT accounts.google.com:443 HTTP/1.1").
  std::vector<std::string> requestLines() const;

 private:
  void acceptLoop();
  void serve(int client);
  // Copies bytes both ways until either side closes or the proxy stops.
  void pump(int client, int upstream);

  const int httpsPort_;
  const int httpPort_;
  int listener_ = -1;
  int port_ = 0;
  // Readable once the proxy stops; every wait polls it.
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace logintest
