// The simulated media endpoint: upload start and finalize, downloads of stored and generated bodies.
#include "media.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "codec.h"
#include "media_checks.h"
#include "quoproto/client.pb.h"

namespace sim {
namespace {

// Serves uploads in two steps and downloads of uploaded or generated media. A start registers a
// pending upload and returns a URL with its id; the finalize takes that entry out and stores the
// body under a new media id, which a download then looks up. These three handlers keep one order:
// record the request, add findings under its index, apply a waiting fault, then answer, so
// findings are kept even when a fault replaces the answer. Server threads share the maps, the
// counter and the mode, guarded by mu_.
constexpr std::string_view kMediaPath = "/upload";
// Neither answer type is one the HTTP server compresses on its own: the client asks for gzip and br
// in a literal header, and must get the bytes as the service meant them.
constexpr std::string_view kFinalizeType = "application/x-protobuf";
constexpr std::string_view kDownloadType = "application/octet-stream";

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to 32 for SHA-256, so the result has 64 lowercase digits. The format below
  // keeps leading zeros: a byte of 5 becomes 05.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// An empty text, a sign, a space or a hex prefix fails. The size of the number is not looked at.
bool IsDecimal(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Decodes standard base64 text holding a binary message; "" on success, else what went wrong.
std::string DecodeBase64Message(const std::string& text, google::protobuf::Message& msg) {
  auto raw = base::Base64Decode(text);
  if (!raw) return "not standard base64: " + raw.error().message();
  if (!msg.ParseFromArray(raw->data(), static_cast<int>(raw->size())))
    return "not a binary " + std::string(msg.GetTypeName());
  return {};
}

// The plaintext of a generated body: byte i is i mod 251.
std::string GeneratedPlain(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  // Working from the absolute offset makes each slice independent of the ones before it: offset
  // 250 with n 3 gives the bytes 250, 0 and 1. HandleDownload relies on this to make one chunk
  // without the earlier ones.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

}  // namespace

// Returns a copy taken under the lock, so the caller keeps one consistent set of settings while a
// control request replaces them.
MediaMode MediaService::Mode() {
  std::lock_guard lock(mu_);
  return mode_;
}

// Returns the index of the new record, which the handlers pass to AddFinding to tie a finding to
// its request. A null body leaves the record without one, as the finalize step does for its large
// uploads.
std::size_t MediaService::Record(const httplib::Request& req, Origin origin, nlohmann::json decoded,
                                 const std::string* body) {
  RecordedRequest record;
  record.origin = origin == Origin::Account ? "account" : "relay";
  record.method = req.method;
  record.path = req.path;
  for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
  if (body != nullptr) record.body = *body;
  record.decoded = std::move(decoded);
  return state_.Record(std::move(record));
}

// Writes a waiting fault as the answer; true tells the handler to return at once. Start, finalize
// and download all ask under the same path, so a rule is not bound to one of these steps. A delay
// runs before a hold, and both block the thread that serves this request.
bool MediaService::ApplyFault(httplib::Response& res) {
  auto rule = state_.TakeFault(std::string(kMediaPath));
  if (!rule) return false;
  if (rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
  if (rule->hold) state_.WaitForRelease();
  // The response headers are a multimap, so emplace adds a line for a repeated name instead of
  // replacing the first.
  for (const auto& [name, value] : rule->headers) res.headers.emplace(name, value);
  res.status = rule->status;
  res.set_content(rule->body, rule->contentType.empty() ? std::string(kDownloadType) : rule->contentType);
  return true;
}

void MediaService::Install(httplib::Server& server, Origin origin) {
  const std::string path(kMediaPath);
  // Upload bodies are sent as form-urlencoded; read through a content reader, they stay raw bytes
  // instead of being parsed as a form (and refused above 8 KiB) by the HTTP server.
  server.Post(
      path, [this, origin](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        // The reader delivers the body in pieces, and returning true asks for the next one. Both
        // handlers need the whole body for decoding or hashing, so it is collected first.
        reader([&body](const char* data, std::size_t n) {
          body.append(data, n);
          return true;
        });
        // Both steps share one POST path. The query parameter tells them apart, and it is part of
        // the URL that HandleStart gives out.
        if (req.has_param("upload_id")) {
          HandleFinalize(req, body, res, origin);
        } else {
          HandleStart(req, body, res, origin);
        }
      });
  server.Get(path,
             [this, origin](const httplib::Request& req, httplib::Response& res) { HandleDownload(req, res, origin); });
}

void MediaService::HandleStart(const httplib::Request& req, const std::string& body, httplib::Response& res,
                               Origin origin) {
  client::StartMediaUploadRequest start;
  std::string decodeError = DecodeBase64Message(body, start);
  nlohmann::json decoded =
      decodeError.empty() ? nlohmann::json::parse(ToJSON(start), nullptr, false) : nlohmann::json();
  std::size_t ticket = Record(req, origin, decoded, &body);
  auto find = [&](std::string problem) { state_.AddFinding(ticket, req.path, std::move(problem)); };

  std::string length = req.get_header_value("x-goog-upload-header-content-length");
  std::string mime = req.get_header_value("x-goog-upload-header-content-type");
  for (auto& p : CheckMediaHeaders(req, MediaKind::Start, length, mime)) find(std::move(p));
  if (!IsDecimal(length)) find(fmt::format("x-goog-upload-header-content-length {:?} is no decimal length", length));
  if (origin != Origin::Relay) find("media request sent to the account origin, expected the relay origin");
  if (!decodeError.empty()) {
    find("body does not decode: " + decodeError);
  } else {
    if (start.attachmenttype() != 1) find(fmt::format("attachmentType {}, expected 1", start.attachmenttype()));
    for (auto& p : CheckMediaAuth(start.authdata(), state_)) find(std::move(p));
    auto session = state_.SessionByToken(start.authdata().tachyonauthtoken());
    if (session && (start.mobile().sourceid() != session->mobileSourceID ||
                    start.mobile().userid() != session->mobileUserID || start.mobile().network() != session->network)) {
      find("mobile differs from the session's phone device");
    }
  }

  if (ApplyFault(res)) return;
  if (!decodeError.empty()) {
    res.status = 400;
    return;
  }
  std::string id;
  MediaMode mode;
  {
    std::lock_guard lock(mu_);
    id = fmt::format("sim-upload-{}", ++next_);
    uploads_[id] = PendingUpload{mime, length};
    mode = mode_;
  }
  std::string url =
      fmt::format("http://{}{}?upload_id={}&upload_protocol=resumable", req.get_header_value("Host"), kMediaPath, id);
  res.status = 200;
  res.set_header("x-guploader-uploadid", id);
  res.set_header("x-goog-upload-url", url);
  res.set_header("x-goog-upload-status", "active");
  res.set_header("x-goog-upload-control-url", url);
  if (mode.granularity) res.set_header("x-goog-upload-chunk-granularity", *mode.granularity);
}

void MediaService::HandleFinalize(const httplib::Request& req, const std::string& body, httplib::Response& res,
                                  Origin origin) {
  // 20 MiB bodies stay out of the request records: size and digest say what arrived.
  nlohmann::json decoded = {{"size", body.size()}, {"sha256", SHA256Hex(body)}};
  std::size_t ticket = Record(req, origin, decoded, nullptr);
  auto find = [&](std::string problem) { state_.AddFinding(ticket, req.path, std::move(problem)); };

  std::string id = req.get_param_value("upload_id");
  std::optional<PendingUpload> pending;
  {
    std::lock_guard lock(mu_);
    if (auto it = uploads_.find(id); it != uploads_.end()) {
      pending = it->second;
      uploads_.erase(it);  // one finalize per upload
    }
  }
  if (!pending) find(fmt::format("finalize of unknown or finished upload {:?}", id));
  PendingUpload want = pending.value_or(PendingUpload{});
  for (auto& p : CheckMediaHeaders(req, MediaKind::Finalize, want.length, want.mime)) find(std::move(p));
  if (origin != Origin::Relay) find("media request sent to the account origin, expected the relay origin");
  if (std::to_string(body.size()) != want.length) {
    find(fmt::format("body of {} bytes, the start announced {:?}", body.size(), want.length));
  }
  if (body.size() < 2 || body[0] != '\0' || body[1] != '\x0f') find("body is not a sealed media file");

  if (ApplyFault(res)) return;
  if (!pending) {
    res.status = 404;
    return;
  }
  MediaMode mode;
  std::string mediaID;
  std::int64_t number = 0;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    number = static_cast<std::int64_t>(++next_);
    mediaID = fmt::format("sim-media-{}-{}", number, SHA256Hex(body).substr(0, 8));
    stored_[mediaID] = Stored{std::make_shared<const std::string>(body), want.mime};
  }
  client::UploadMediaResponse answer;
  if (!mode.finalizeWithoutMedia) {
    answer.mutable_media()->set_mediaid(mediaID);
    answer.mutable_media()->set_medianumber(number);
  }
  std::string raw = answer.SerializeAsString();
  res.status = 200;
  res.set_header("x-goog-upload-status", "final");
  res.set_content(mode.finalizeRaw ? raw : base::Base64Encode(raw), std::string(kFinalizeType));
}

void MediaService::HandleDownload(const httplib::Request& req, httplib::Response& res, Origin origin) {
  client::DownloadAttachmentRequest download;
  std::string metadata = req.get_header_value("x-goog-download-metadata");
  std::string decodeError = DecodeBase64Message(metadata, download);
  nlohmann::json decoded =
      decodeError.empty() ? nlohmann::json::parse(ToJSON(download), nullptr, false) : nlohmann::json();
  std::size_t ticket = Record(req, origin, decoded, &req.body);
  auto find = [&](std::string problem) { state_.AddFinding(ticket, req.path, std::move(problem)); };

  for (auto& p : CheckMediaHeaders(req, MediaKind::Download, "", "")) find(std::move(p));
  if (origin != Origin::Relay) find("media request sent to the account origin, expected the relay origin");
  if (!req.body.empty()) find("download carries a body");
  if (!decodeError.empty()) {
    find("x-goog-download-metadata does not decode: " + decodeError);
  } else {
    if (!download.info().encrypted()) find("info.encrypted is not true");
    for (auto& p : CheckMediaAuth(download.authdata(), state_)) find(std::move(p));
  }

  if (ApplyFault(res)) return;
  if (!decodeError.empty()) {
    res.status = 400;
    return;
  }
  MediaMode mode;
  std::shared_ptr<const std::string> sealed;
  std::optional<GeneratedMedia> generated;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    const std::string& id = download.info().attachmentid();
    if (auto it = stored_.find(id); it != stored_.end()) sealed = it->second.sealed;
    if (auto it = generated_.find(id); it != generated_.end()) generated = it->second;
  }
  if (!sealed && !generated) {
    res.status = 404;
    return;
  }
  res.status = mode.downloadStatus;
  if (!mode.contentEncoding.empty()) res.set_header("Content-Encoding", mode.contentEncoding);
  const std::uint64_t total = sealed ? sealed->size() : media_seal::SealedLength(generated->size);

  // The body is made and sent piece by piece. A generated body seals one chunk at a time, so its size
  // costs the simulator nothing; the cut and the altered byte apply to either kind.
  struct Cursor {
    std::string current;  // the sealed bytes at [from, from + current.size())
    std::uint64_t from = 0;
  };
  auto cursor = std::make_shared<Cursor>();
  auto piece = [sealed, generated, cursor](std::uint64_t offset) -> std::string_view {
    if (sealed) return std::string_view(*sealed).substr(offset, 65536);
    if (offset < cursor->from || offset >= cursor->from + cursor->current.size()) {
      if (offset < 2) {
        cursor->current = std::string("\x00\x0f", 2);
        cursor->from = 0;
      } else {
        const std::uint64_t chunk = (offset - 2) / media_seal::kChunkSize;
        const std::uint64_t plainFrom = chunk * media_seal::kChunkPlain;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(media_seal::kChunkPlain, generated->size - plainFrom));
        const bool last = plainFrom + n >= generated->size;
        cursor->current = media_seal::SealChunk(generated->key, static_cast<std::uint32_t>(chunk), last,
                                                GeneratedPlain(plainFrom, n));
        cursor->from = 2 + chunk * media_seal::kChunkSize;
      }
    }
    return std::string_view(cursor->current).substr(offset - cursor->from);
  };
  res.set_content_provider(total, std::string(kDownloadType),
                           [piece, mode, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (mode.cutAt >= 0 && offset >= static_cast<std::uint64_t>(mode.cutAt)) return false;
                             std::string_view bytes = piece(offset);
                             std::uint64_t end = std::min<std::uint64_t>(offset + bytes.size(), total);
                             if (mode.cutAt >= 0)
                               end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(mode.cutAt));
                             std::string out(bytes.substr(0, static_cast<std::size_t>(end - offset)));
                             if (mode.flipAt >= 0 && static_cast<std::uint64_t>(mode.flipAt) >= offset &&
                                 static_cast<std::uint64_t>(mode.flipAt) < end) {
                               out[static_cast<std::size_t>(static_cast<std::uint64_t>(mode.flipAt) - offset)] ^= 0x01;
                             }
                             return sink.write(out.data(), out.size());
                           });
}

// Registers the endpoints that set the mode, create generated media and list stored uploads. A new
// mode applies to requests that read it afterwards; a download already being sent keeps its own
// copy.
void MediaService::InstallControl(httplib::Server& server) {
  auto reply = [](httplib::Response& res, const nlohmann::json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  server.Post("/media/mode", [this, reply](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply(res, {{"error", "body is not a JSON object"}}, 400);
    try {
      // Starts from defaults, not from the current mode, so a field left out is reset and an empty
      // body resets them all. The shared mode is assigned last, so a refused request leaves the
      // old one in force.
      MediaMode mode;
      if (body.contains("granularity")) {
        // Null and absent differ: null removes the granularity header, while an absent field keeps
        // the default of MediaMode.
        if (body["granularity"].is_null()) {
          mode.granularity.reset();
        } else {
          mode.granularity = body["granularity"].get<std::string>();
        }
      }
      std::string form = body.value("finalize_form", std::string("base64"));
      if (form != "base64" && form != "raw") return reply(res, {{"error", "finalize_form must be base64 or raw"}}, 400);
      mode.finalizeRaw = form == "raw";
      mode.finalizeWithoutMedia = body.value("finalize_without_media", false);
      mode.downloadStatus = body.value("download_status", 200);
      mode.cutAt = body.value("cut_at", std::int64_t{-1});
      mode.flipAt = body.value("flip_at", std::int64_t{-1});
      mode.contentEncoding = body.value("content_encoding", std::string());
      std::lock_guard lock(mu_);
      mode_ = mode;
    } catch (const nlohmann::json::exception& e) {
      return reply(res, {{"error", e.what()}}, 400);
    }
    reply(res, nlohmann::json::object());
  });
  server.Post("/media/generate", [this, reply](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    // The parser stores whole numbers without a minus sign as unsigned, so this refuses negative
    // numbers, fractions and strings; zero is refused separately. The order matters, because size
    // may be read only once the body is known to be an object that has it.
    if (body.is_discarded() || !body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned() ||
        body["size"].get<std::uint64_t>() == 0) {
      return reply(res, {{"error", "size must be a positive number of bytes"}}, 400);
    }
    GeneratedMedia media;
    media.size = body["size"].get<std::uint64_t>();
    media.key.resize(32);
    // The process ends when no random bytes can be drawn, so no media is registered with a key
    // that was not filled.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(media.key.data()), 32) != 1) std::abort();
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = fmt::format("sim-generated-{}", ++next_);
      // Only the size and the key are kept. HandleDownload makes the bytes anew for each download,
      // so even a very large size takes no memory here.
      generated_[id] = media;
    }
    reply(res, {{"media_id", id},
                {"key_b64", base::Base64Encode(media.key)},
                {"sealed_size", media_seal::SealedLength(media.size)}});
  });
  server.Get("/media/stored", [this, reply](const httplib::Request&, httplib::Response& res) {
    nlohmann::json out = nlohmann::json::array();
    // The lock covers the loop because a finalize on another thread may insert into the map.
    // Generated media live in a map of their own and are not listed.
    std::lock_guard lock(mu_);
    for (const auto& [id, stored] : stored_) {
      out.push_back({{"media_id", id}, {"size", stored.sealed->size()}, {"content_type", stored.mime}});
    }
    reply(res, out);
  });
}

}  // namespace sim
