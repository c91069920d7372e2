// The HTTP engine's limits on where a request may go (only http and https, a verified certificate,
// no proxy taken from the environment) and what it sends and reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quolink/http/http_transport.h"
#include "scoped_env.h"

namespace quolink {
namespace {

// Runs an httplib server (plain or TLS) on a loopback port for the length of a test.
class LocalServer {
 public:
  // Binds before the thread starts, so the port is known and the URL complete when the constructor
  // returns. The system picks the port, which keeps several servers in one test apart. The scheme
  // only shapes the URL and has to match the kind of server passed in.
  explicit LocalServer(std::unique_ptr<httplib::Server> server, const std::string& scheme = "http")
      : server_(std::move(server)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    url_ = scheme + "://127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() that comes before the accept loop has started is lost, and the join would wait
    // forever on a server nobody contacted.
    while (!server_->is_running()) std::this_thread::yield();
  }
  // stop() makes the listening call return so that the join can finish. Destroying a std::thread
  // that is still joinable would end the process.
  ~LocalServer() {
    server_->stop();
    thread_.join();
  }
  const std::string& URL() const { return url_; }
  httplib::Server& Server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::string url_;
  std::thread thread_;
};

// A fresh P-256 key and a certificate for 127.0.0.1 that it signs itself.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The certificate is signed last, because the signature covers every field set before it. Name,
  // dates and address are all made to fit the test server, which leaves the unknown issuer as the
  // reason to refuse it.
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the dates cannot be what gets the certificate
    // refused.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert, name);
    // The URL holds an IP address, and host checks match that against an IP entry in the subject
    // alternative name.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The struct owns two raw OpenSSL pointers, and a copy would free both twice.
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;
};

std::unique_ptr<httplib::Server> Answering(std::string text) {
  auto server = std::make_unique<httplib::Server>();
  server->Get(".*", [text = std::move(text)](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  return server;
}

// Gives the body, or the error of either the request or the read. The status is not looked at, so
// the body of a 404 would come back as a success.
base::Result<std::string> Fetch(const HTTPClient& client, const std::string& url) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = url;
  auto resp = client.Do(std::move(req), nullptr);
  if (!resp) return base::Fail(resp.error());
  return resp->Body->ReadAll();
}

TEST(HTTPTransport, RefusesASelfSignedCertificate) {
  SelfSigned id;
  auto tls = std::make_unique<httplib::SSLServer>(id.cert, id.key);
  ASSERT_TRUE(tls->is_valid());
  tls->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  LocalServer server(std::move(tls), "https");

  auto refused = Fetch(HTTPClient(HTTPSettings{}), server.URL() + "/");
  ASSERT_FALSE(refused) << "a certificate nobody vouches for was accepted";
  // The same server answers once verification is off: the refusal was the certificate's.
  HTTPSettings insecure;
  insecure.InsecureSkipVerify = true;
  auto answered = Fetch(HTTPClient(insecure), server.URL() + "/");
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered, "secret");
}

TEST(HTTPTransport, OnlyHTTPAndHTTPSAreSpoken) {
  const std::string path = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/local-file.txt";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the file URL is tried, and a missing file cannot explain the refusal.
  std::ofstream(path) << "local content";
  HTTPClient client{HTTPSettings{}};
  for (const std::string& url :
       {"file://" + path, std::string("ftp://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/x")}) {
    auto got = Fetch(client, url);
    EXPECT_FALSE(got) << url << " was fetched: " << *got;
  }
}

TEST(HTTPTransport, IgnoresTheProxyEnvironment) {
  LocalServer target(Answering("direct"));
  LocalServer proxy(Answering("through the proxy"));
  testsupport::ScopedEnv env;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) env.Set(name, proxy.URL());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, std::nullopt);

  auto got = Fetch(HTTPClient(HTTPSettings{}), target.URL() + "/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "direct");
}

TEST(HTTPTransport, DoesNotFollowRedirects) {
  LocalServer elsewhere(Answering("followed"));
  auto redirecting = std::make_unique<httplib::Server>();
  const std::string to = elsewhere.URL() + "/";
  redirecting->Get("/", [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
  LocalServer server(std::move(redirecting));

  HTTPRequest req;
  req.Method = "GET";
  req.URL = server.URL() + "/";
  auto resp = HTTPClient(HTTPSettings{}).Do(std::move(req), nullptr);
  ASSERT_TRUE(resp) << resp.error().message();
  // The caller gets the redirect itself, with its target in the Location header, instead of the
  // text "followed" from the other server.
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Header.Get("location"), to);
}

TEST(HTTPTransport, ABodyReadWholeIsCappedAStreamedOneIsNot) {
  // 256 * 1024 is 262144, the number the error message below has to name.
  constexpr std::size_t kCap = 256 * 1024;
  auto big = std::make_unique<httplib::Server>();
  // The path is the body size in bytes: "/262144" is answered with 262144 times 'x'.
  big->Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
  });
  LocalServer server(std::move(big));
  HTTPClient client{HTTPSettings{}};
  // A failure is reported with EXPECT and returned as nullptr, because ASSERT macros return void
  // and cannot be used in a lambda that returns a value. Each caller checks for nullptr before
  // reading.
  auto get = [&](std::size_t size) {
    HTTPRequest req;
    req.Method = "GET";
    req.URL = server.URL() + "/" + std::to_string(size);
    req.MaxWholeBody = kCap;
    auto resp = client.Do(std::move(req), nullptr);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? resp->Body : nullptr;
  };

  // The limit is inclusive: a body of exactly kCap bytes is still read whole.
  auto atCap = get(kCap);
  ASSERT_NE(atCap, nullptr);
  auto whole = atCap->ReadAll();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), kCap);

  // The request itself succeeds although the body is four times the cap. The refusal comes from
  // ReadAll.
  auto over = get(4 * kCap);
  ASSERT_NE(over, nullptr);
  auto refused = over->ReadAll();
  ASSERT_FALSE(refused) << "read " << refused->size() << " bytes";
  EXPECT_NE(refused.error().message().find("larger than 262144 bytes"), std::string::npos) << refused.error().message();

  // Same size and same MaxWholeBody as the refused body, but read in pieces of at most 16384
  // bytes, where the cap does not apply. A read of zero bytes marks the end.
  auto streamed = get(4 * kCap);
  ASSERT_NE(streamed, nullptr);
  std::size_t total = 0;
  std::vector<std::uint8_t> buf(16384);
  while (true) {
    auto n = streamed->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 4 * kCap);
}

// A streamed body over the buffering limit: the transfer waits for the reader instead of holding the
// rest, and every byte still arrives once, in order, however small the reads.
TEST(HTTPTransport, AStreamOverItsBufferingLimitArrivesWholeAndInOrder) {
  constexpr std::size_t kSize = 1024 * 1024;
  auto pattern = [](std::size_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xff); };
  auto server = std::make_unique<httplib::Server>();
  server->Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    std::string body(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) body[i] = pattern(i);
    res.set_content(body, "application/octet-stream");
  });
  LocalServer local(std::move(server));
  HTTPClient client{HTTPSettings{}};
  HTTPRequest req;
  req.Method = "GET";
  req.URL = local.URL() + "/stream";
  req.MaxBufferedBody = 64 * 1024;
  auto resp = client.Do(std::move(req), nullptr);
  ASSERT_TRUE(resp) << resp.error().message();

  std::size_t total = 0;
  std::size_t firstWrong = kSize;
  std::vector<std::uint8_t> buf(1000);
  while (true) {
    auto n = resp->Body->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n && firstWrong == kSize; ++i) {
      if (static_cast<char>(buf[i]) != pattern(total + i)) firstWrong = total + i;
    }
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(firstWrong, kSize) << "first byte out of place";
}

// Answers every request on one loopback connection with "ok" and keeps each request's header block
// as sent, so a test sees the exact lines the engine wrote.
class RawRecorder {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
  // then reads back. The socket is listening before the thread starts, so an early connection
  // waits in the queue instead of being refused.
  RawRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listener down wakes the thread from accept so that it can be joined. A connection
  // that is still open would keep Serve in recv and the join waiting, so the client has to be gone
  // by then.
  ~RawRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  const std::string& URL() const { return url_; }
  std::vector<std::string> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // Serves one connection at a time; a second one waits until the first closes. Bytes are gathered
  // in a buffer, because a request can arrive split over several reads.
  void Serve() {
    for (int conn; (conn = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      std::string in;
      char buf[4096];
      for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        // Every request of the test has a body of exactly "body".
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos && in.size() >= end + 8;) {
          {
            // The block is stored before the answer is sent, so a client that has its response can
            // rely on Blocks() holding the request.
            std::lock_guard lock(mu_);
            // Keeps the line break after the last header, so every line in the block ends in one
            // and fieldsOf can split on it.
            blocks_.push_back(in.substr(0, end + 2));
          }
          // Drops the headers, the 4 bytes that end them and the 4 bytes of "body": with end at
          // 100, 108 bytes go and the next request starts at 0.
          in.erase(0, end + 8);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          // With MSG_NOSIGNAL, a peer that has gone makes send fail instead of killing the process
          // with SIGPIPE.
          EXPECT_EQ(::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
        }
      }
      ::close(conn);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> blocks_;
  int connections_ = 0;
  std::thread thread_;
};

// A connection's slot keeps its header lines from one request to the next: each request must carry
// exactly its own headers, an empty value as an empty header, and none of libcurl's defaults.
TEST(HTTPTransport, EachRequestCarriesExactlyItsOwnHeaders) {
  // Declared before the client, so the client is destroyed first and the recorder's join does not
  // wait on a connection that it still holds.
  RawRecorder server;
  HTTPClient client{HTTPSettings{}};
  const std::string longValue(300, 'v');
  auto post = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
    HTTPRequest req;
    req.Method = "POST";
    req.URL = server.URL() + "/h";
    req.Body = "body";
    for (const auto& [name, value] : fields) req.Header.Add(name, value);
    auto resp = client.Do(std::move(req), nullptr);
    ASSERT_TRUE(resp) << resp.error().message();
    // The body is read to its end so that the connection is free for the next request.
    auto body = resp->Body->ReadAll();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "ok");
  };
  // The sets hardly overlap, so a line left from an earlier request would show up in a later
  // block. The third brings x-one back with a new value and sends accept, a header that libcurl
  // would otherwise add by itself.
  post({{"x-one", "1"}, {"x-empty", ""}, {"content-type", "application/x-protobuf"}, {"x-long", longValue}});
  post({{"x-two", "2"}});
  post({{"x-one", "again"}, {"accept", "*/*"}});

  // Each block without its request line and the lines libcurl always writes (host, length).
  auto fieldsOf = [](const std::string& block) {
    std::vector<std::string> lines;
    // Starts behind the request line. For "POST /h HTTP/1.1", "x-two: 2" and their line breaks,
    // the block is 28 bytes: at begins at 18, the line ends at 26, and at then becomes 28, which
    // ends the loop.
    for (std::size_t at = block.find("\r\n") + 2; at < block.size();) {
      const std::size_t end = block.find("\r\n", at);
      std::string line = block.substr(at, end - at);
      if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
      at = end + 2;
    }
    return lines;
  };
  const auto blocks = server.Blocks();
  ASSERT_EQ(blocks.size(), 3U);
  // Header lines are kept per connection, so the comparison below only means something if all
  // three requests shared one.
  EXPECT_EQ(server.Connections(), 1);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(fieldsOf(blocks[0]),
            (Lines{"x-one: 1", "x-empty:", "content-type: application/x-protobuf", "x-long: " + longValue}));
  EXPECT_EQ(fieldsOf(blocks[1]), Lines{"x-two: 2"});
  EXPECT_EQ(fieldsOf(blocks[2]), (Lines{"x-one: again", "accept: */*"}));
}

}  // namespace
}  // namespace quolink
