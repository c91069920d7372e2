// libcurl behind HTTPClient: one multi handle per pooled connection slot, driven on the caller's task.
//
// While a transfer waits on its socket it sleeps in curl_multi_poll until data moves, libcurl's own
// timer is due, or curl_multi_wakeup is called: by Close() from another task, or by the request's
// token when it is done. Only a request given a polled CancelCheck wakes every few milliseconds.
//
// Each slot pairs a multi handle with one easy handle. libcurl keeps a finished transfer's connection
// in the multi handle's cache, so a slot that goes back to the pool keeps its keep-alive connection
// and the next request on that slot reuses it. Driving the multi handle ourselves (instead of
// curl_easy_perform) is what lets a response return at its headers and stream its body, and lets a
// request notice cancellation while it waits on the socket.
#include "quolink/http/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "quolink/http/curl_header_list.h"

namespace quolink {
namespace {

// How long one wait on the sockets may last before a polled CancelCheck is looked at again.
constexpr int kPollSliceMs = 25;
// The longest wait when libcurl has no timer running; a safety net only, every wake-up that matters
// (data, libcurl's timers, Close, the token) ends the wait earlier.
constexpr long kIdleWaitMs = 60'000;
// Idle slots kept per client; more are closed when they come back.
constexpr std::size_t kMaxIdleSlots = 16;

// Header names are ASCII tokens: folding only A-Z, without the locale lookup of std::tolower, is
// both what the wire means and cheap enough for the per-header scans of Set and Has.
constexpr char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldASCII(x) == FoldASCII(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void HTTPHeaders::Set(std::string_view name, std::string_view value) {
  // In place: a request's headers are set one by one, so rebuilding the list on every call would cost
  // a copy of every earlier field per header.
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->first = std::string(name);
  first->second = std::string(value);
  fields_.erase(
      std::remove_if(std::next(first), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

void HTTPHeaders::Reserve(std::size_t fields) { fields_.reserve(fields); }

void HTTPHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFold(field.first, name); });
}

std::string HTTPHeaders::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualFold(field.first, name)) return field.second;
  }
  return {};
}

std::vector<std::string> HTTPHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& field : fields_) {
    if (EqualFold(field.first, name)) out.push_back(field.second);
  }
  return out;
}

bool HTTPHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// A connection slot: a multi handle (owning the connection cache) with its one easy handle, and the
// header lines of the slot's current transfer.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CurlHeaderList headers;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct HTTPClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(std::move(slot));
  }
};

namespace {

// One transfer from the first byte sent to the last byte read. Shared by Do() and the body stream.
class Transfer final : public BodyStream {
 public:
  Transfer(std::shared_ptr<HTTPClient::Pool> pool, std::unique_ptr<Slot> slot, HTTPRequest request,
           CancelCheck cancelled, std::optional<base::Context> ctx)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        request_(std::move(request)),
        cancelled_(std::move(cancelled)),
        ctx_(std::move(ctx)) {}

  ~Transfer() override {
    Close();
    // Stopped before the members its callback touches go away (it takes only wakeMu_).
    ctxWake_.Stop();
  }

  base::Status Start(const HTTPSettings& settings) {
    CURL* easy = slot_->easy;
    curl_easy_reset(easy);
    errbuf_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_URL, request_.URL.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (request_.Method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.Body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.Body.size()));
    } else if (request_.Method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.Method.c_str());
      if (!request_.Body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.Body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.Body.size()));
      }
    }
    // libcurl would otherwise add headers of its own that the service's web client never sends.
    bool hasContentType = request_.Header.Has("content-type");
    bool hasAccept = request_.Header.Has("accept");
    // Rebuilt only now that the reset above took the previous list out of the handle.
    CurlHeaderList& headers = slot_->headers;
    headers.Clear();
    for (const auto& [name, value] : request_.Header.Fields()) headers.AddField(name, value);
    if (!hasContentType) headers.Add("Content-Type:");
    if (!hasAccept) headers.Add("Accept:");
    headers.Add("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.List());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (request_.RawContent) curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    maxBuffered_ = request_.MaxBufferedBody;
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                     settings.DisableHTTP2 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    if (settings.Timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.Timeout->count()));
    if (settings.DialTimeout) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.DialTimeout->count()));
    }
    if (settings.IdleConnTimeout) {
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(std::max<std::int64_t>(1, settings.IdleConnTimeout->count() / 1000)));
    }
    // Only the two web schemes, and no redirects (libcurl's default, stated here): a URL built from
    // outside input can reach neither a file nor another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy only when the settings name one: an empty value makes libcurl ignore the proxy
    // environment variables, which would otherwise see every request, tokens and cookies included.
    curl_easy_setopt(easy, CURLOPT_PROXY, settings.Proxy.c_str());
    if (settings.InsecureSkipVerify) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    headerTimeoutMs_ = settings.ResponseHeaderTimeout ? settings.ResponseHeaderTimeout->count() : 0;
    if (settings.TLSHandshakeTimeout && !settings.DialTimeout) {
      // libcurl has one limit for connecting, TLS included; the handshake limit stands in for it.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.TLSHandshakeTimeout->count()));
    }
    if (CURLMcode rc = curl_multi_add_handle(slot_->multi, easy); rc != CURLM_OK) {
      return base::Fail(
          base::Error::New(fmt::format("{} \"{}\": {}", MethodName(), request_.URL, curl_multi_strerror(rc))));
    }
    attached_ = true;
    started_ = std::chrono::steady_clock::now();
    if (ctx_) ctxWake_ = ctx_->OnDone([this] { Wake(); });
    return base::Ok();
  }

  // Drives the transfer until the response headers are complete.
  base::Status AwaitHeaders() {
    std::lock_guard lock(mu_);
    while (!headersDone_ && !done_) {
      if (auto st = Step(); !st) return st;
      if (headerTimeoutMs_ > 0 && !headersDone_ &&
          std::chrono::steady_clock::now() - started_ > std::chrono::milliseconds(headerTimeoutMs_)) {
        return base::Fail(
            base::Error::New(fmt::format("{} \"{}\": timeout awaiting response headers", MethodName(), request_.URL)));
      }
    }
    if (done_ && result_ != CURLE_OK) return base::Fail(TransportError());
    if (!headersDone_) {
      return base::Fail(base::Error::New(fmt::format("{} \"{}\": no response", MethodName(), request_.URL)));
    }
    return base::Ok();
  }

  HTTPResponse MakeResponse(std::shared_ptr<Transfer> self) {
    HTTPResponse resp;
    resp.StatusCode = status_;
    resp.URL = request_.URL;
    resp.Header = std::move(responseHeaders_);
    resp.Body = std::move(self);
    return resp;
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override {
    std::lock_guard lock(mu_);
    while (true) {
      if (readPos_ < buffer_.size()) {
        std::size_t n = std::min(dst.size(), buffer_.size() - readPos_);
        std::memcpy(dst.data(), buffer_.data() + readPos_, n);
        readPos_ += n;
        if (readPos_ == buffer_.size()) {
          buffer_.clear();
          readPos_ = 0;
        }
        return n;
      }
      if (closed_) return base::Fail(base::Error::New("read on closed response body"));
      if (done_) {
        if (result_ != CURLE_OK) return base::Fail(TransportError());
        ReleaseLocked();
        return std::size_t{0};
      }
      if (auto st = Step(); !st) return base::Fail(st.error());
    }
  }

  base::Result<std::string> ReadAll() override {
    std::lock_guard lock(mu_);
    readingAll_ = true;
    // What arrived with the headers counts too: a small body often comes whole in that first read.
    if (buffer_.size() - readPos_ > request_.MaxWholeBody) tooLarge_ = true;
    while (!done_ && !closed_ && !tooLarge_) {
      if (auto st = Step(); !st) return base::Fail(st.error());
    }
    if (tooLarge_) {
      closed_ = true;
      std::string().swap(buffer_);
      readPos_ = 0;
      ReleaseLocked();
      return base::Fail(base::Error::New(fmt::format("{} \"{}\": response body larger than {} bytes", MethodName(),
                                                     request_.URL, request_.MaxWholeBody)));
    }
    if (closed_ && !done_) return base::Fail(base::Error::New("read on closed response body"));
    if (result_ != CURLE_OK) return base::Fail(TransportError());
    std::string out = buffer_.substr(readPos_);
    buffer_.clear();
    readPos_ = 0;
    ReleaseLocked();
    return out;
  }

  // Safe to call from another task while Read() blocks: the flag and the wake-up make that Read()
  // return promptly, then the transfer is torn down under the lock.
  void Close() override {
    closing_.store(true);
    Wake();
    std::lock_guard lock(mu_);
    closed_ = true;
    ReleaseLocked();
  }

 private:
  const char* MethodName() const { return request_.Method == "POST" ? "Post" : request_.Method.c_str(); }

  base::Error TransportError() const {
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    return base::Error::New(fmt::format("{} \"{}\": {}", MethodName(), request_.URL, detail));
  }

  // Ends a wait in curl_multi_poll of the task driving the transfer, if there is one; a wake-up
  // given before the wait begins is kept by libcurl and ends it at once.
  void Wake() {
    std::lock_guard wake(wakeMu_);
    if (wakeTarget_ != nullptr) curl_multi_wakeup(wakeTarget_);
  }

  // One round of work on the sockets; checks the token and a concurrent Close() around it. The wake-up
  // target is set before the checks, so that a Close() or a cancellation after them wakes the wait.
  base::Status Step() {
    {
      std::lock_guard wake(wakeMu_);
      wakeTarget_ = slot_->multi;
    }
    if (closing_.load()) return base::Fail(base::Error::New("response body closed"));
    if (ctx_) {
      if (auto err = ctx_->Err()) {
        return base::Fail(base::Error::Wrap(fmt::format("{} \"{}\"", MethodName(), request_.URL), *err));
      }
    }
    if (cancelled_) {
      if (auto st = cancelled_(); !st) return st;
    }
    std::size_t bufferedBefore = buffer_.size();
    bool headersBefore = headersDone_;
    if (paused_ && (readingAll_ || buffer_.size() - readPos_ < maxBuffered_)) {
      // May hand over the bytes libcurl held back at once, through OnData.
      paused_ = false;
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    }
    int running = 0;
    CURLMcode rc = curl_multi_perform(slot_->multi, &running);
    if (rc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_RECV_ERROR;
      return base::Ok();
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
        done_ = true;
        result_ = msg->data.result;
        // A response without a body may end before its header block was seen as complete.
        if (result_ == CURLE_OK && !headersDone_) {
          long code = 0;
          curl_easy_getinfo(slot_->easy, CURLINFO_RESPONSE_CODE, &code);
          status_ = static_cast<int>(code);
          headersDone_ = true;
        }
      }
    }
    if (done_ || buffer_.size() != bufferedBefore || headersDone_ != headersBefore) return base::Ok();
    curl_multi_poll(slot_->multi, nullptr, 0, WaitMs(), nullptr);
    return base::Ok();
  }

  // How long the next wait on the sockets may last: until libcurl's next timer, or the response
  // header limit, whichever comes first.
  int WaitMs() const {
    if (cancelled_) return kPollSliceMs;
    long wait = -1;
    curl_multi_timeout(slot_->multi, &wait);
    if (wait < 0 || wait > kIdleWaitMs) wait = kIdleWaitMs;
    if (headerTimeoutMs_ > 0 && !headersDone_) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
      wait = std::clamp<long>(static_cast<long>(headerTimeoutMs_ - elapsed.count()) + 1, 0, wait);
    }
    return static_cast<int>(wait);
  }

  // Hands the slot back to the pool once the transfer is over, or drops a half-read connection.
  void ReleaseLocked() {
    if (!slot_) return;
    {
      std::lock_guard wake(wakeMu_);
      wakeTarget_ = nullptr;
    }
    if (attached_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    attached_ = false;
    slot_->headers.Wipe();
    if (done_ && result_ == CURLE_OK) {
      pool_->Give(std::move(slot_));
    } else {
      // A transfer stopped half-way leaves its connection in an unknown state: close it with the slot.
      slot_.reset();
    }
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new header block (after a 1xx or a proxy's answer) replaces the previous one.
      self->responseHeaders_ = HTTPHeaders();
      return n;
    }
    if (Trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(self->slot_->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = static_cast<int>(code);
        self->headersDone_ = true;
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->responseHeaders_.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return n;
  }

  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    if (self->maxBuffered_ > 0 && !self->readingAll_ && self->buffer_.size() - self->readPos_ >= self->maxBuffered_) {
      // libcurl keeps these bytes and offers them again once Step() resumes the transfer.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->readingAll_ && self->buffer_.size() - self->readPos_ + size * count > self->request_.MaxWholeBody) {
      // Returning less than was offered makes libcurl end the transfer with a write error.
      self->tooLarge_ = true;
      return 0;
    }
    self->buffer_.append(data, size * count);
    return size * count;
  }

  std::shared_ptr<HTTPClient::Pool> pool_;
  std::unique_ptr<Slot> slot_;
  HTTPRequest request_;
  CancelCheck cancelled_;
  std::optional<base::Context> ctx_;
  char errbuf_[CURL_ERROR_SIZE]{};

  std::mutex mu_;  // held while the transfer is driven; Close() from another task waits on it
  std::atomic<bool> closing_{false};
  std::mutex wakeMu_;  // guards wakeTarget_, so a wake-up never reaches a slot being destroyed
  CURLM* wakeTarget_ = nullptr;
  bool attached_ = false;
  bool closed_ = false;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::int64_t headerTimeoutMs_ = 0;
  std::chrono::steady_clock::time_point started_;
  HTTPHeaders responseHeaders_;
  std::string buffer_;
  std::size_t readPos_ = 0;
  base::DoneRegistration ctxWake_;  // the token's wake-up; stopped in the destructor
  std::size_t maxBuffered_ = 0;     // 0: no bound
  bool paused_ = false;             // OnData asked libcurl to hold the body back
  bool readingAll_ = false;
  bool tooLarge_ = false;  // ReadAll met a body over the request's MaxWholeBody
};

}  // namespace

HTTPClient::HTTPClient(HTTPSettings settings) : settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {
  GlobalInit();
}

HTTPClient::~HTTPClient() = default;

namespace {

base::Result<HTTPResponse> Run(const std::shared_ptr<HTTPClient::Pool>& pool, const HTTPSettings& settings,
                               HTTPRequest request, CancelCheck cancelled, std::optional<base::Context> ctx) {
  auto transfer =
      std::make_shared<Transfer>(pool, pool->Take(), std::move(request), std::move(cancelled), std::move(ctx));
  if (auto st = transfer->Start(settings); !st) return base::Fail(st.error());
  if (auto st = transfer->AwaitHeaders(); !st) {
    transfer->Close();
    return base::Fail(st.error());
  }
  return transfer->MakeResponse(transfer);
}

}  // namespace

base::Result<HTTPResponse> HTTPClient::Do(HTTPRequest request, const base::Context& ctx) const {
  if (auto err = ctx.Err()) {
    const char* method = request.Method == "POST" ? "Post" : request.Method.c_str();
    return base::Fail(base::Error::Wrap(fmt::format("{} \"{}\"", method, request.URL), *err));
  }
  return Run(pool_, settings_, std::move(request), nullptr, ctx);
}

base::Result<HTTPResponse> HTTPClient::Do(HTTPRequest request, CancelCheck cancelled) const {
  if (cancelled) {
    if (auto st = cancelled(); !st) return base::Fail(st.error());
  }
  return Run(pool_, settings_, std::move(request), std::move(cancelled), std::nullopt);
}

void HTTPClient::CloseIdleConnections() const {
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard lock(pool_->mu);
    idle.swap(pool_->idle);
  }
}

}  // namespace quolink
