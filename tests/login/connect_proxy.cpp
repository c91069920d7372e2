// The proxy's accept loop and tunnels, on plain sockets and poll.
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logintest {
namespace {

// Accepts clients on loopback, reads each request head, connects to one of two local ports and
// then copies bytes in both directions. The constructor starts the accept thread, which starts one
// thread per client; that thread runs serve and, once both ends are ready, pump. Every poll also
// watches the read end of the stop pipe. The destructor writes one byte there that nobody reads,
// so the pipe stays readable and wakes all the threads, not just the first.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so the loop moves on by what was taken: of 10 bytes
// with 4 sent, 6 remain. False means the connection can no longer be written to.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// An early return leaves port_ at 0 and no thread running; the destructor closes whatever was
// opened until then.
ConnectProxy::ConnectProxy(int httpsPort, int httpPort) : httpsPort_(httpsPort), httpPort_(httpPort) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  // The port passed to bind was 0, so the system chose a free one, and getsockname wrote it into
  // `address` in network byte order.
  port_ = ntohs(address.sin_port);
  // Started last, because the thread reads the listener and the stop pipe without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: signal, join the threads, then close. A descriptor closed earlier could be
// reused by the system while a thread still polls its number.
ConnectProxy::~ConnectProxy() {
  if (stopPipe_[1] >= 0) {
    const char stop = 1;
    (void)!::write(stopPipe_[1], &stop, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so the list no longer grows.
  for (std::thread& connection : connections_) connection.join();
  for (int fd : {listener_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Returns a copy made under the lock, since connection threads may append while the caller reads.
std::vector<std::string> ConnectProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return requestLines_;
}

void ConnectProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept4, which would block if only the stop pipe had woken the poll.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head: up to the empty line. Whatever came after it belongs to the tunnel.
  std::string head;
  std::size_t end = std::string::npos;
  // The size is tested before each read of up to 4096 bytes, so a head can slightly exceed 65536
  // bytes before the loop gives up.
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // A stop, a closed connection, a read error and an oversized head all end here: the client is
  // closed without an answer, and no request line is recorded.
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requestLines_.push_back(requestLine);
  }

  // The host named in the request does not affect the route; only the method chooses between the
  // two ports.
  const bool tunnel = requestLine.starts_with("CONNECT ");
  const int upstream = connectLoopback(tunnel ? httpsPort_ : httpPort_);
  bool ready = upstream >= 0;
  if (tunnel) {
    const std::string answer =
        ready ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    // The answer is written in both cases, and `&& ready` then keeps a 502 from reaching pump with
    // an upstream of -1.
    ready = writeAll(client, answer.data(), answer.size()) && ready;
    // `end` points at the blank line's first byte, so +4 skips "\r\n\r\n". Bytes read past it have
    // already left the socket and would be lost to the tunnel if not forwarded here.
    const std::string rest = head.substr(end + 4);
    if (ready && !rest.empty()) ready = writeAll(upstream, rest.data(), rest.size());
  } else if (ready) {
    // A plain request goes on to the HTTP server as it came, absolute-form target included.
    ready = writeAll(upstream, head.data(), head.size());
  }
  if (ready) pump(client, upstream);
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

void ConnectProxy::pump(int client, int upstream) {
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also set revents, and the recv below then reports them as an end or a
      // failure.
      if (fds[i].revents == 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!writeAll(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace logintest
