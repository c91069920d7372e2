// The simulated media endpoint: resumable uploads stored sealed, downloads served back, generated bodies.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service.h"
#include "sim_state.h"

namespace sim {

// How the endpoint answers, set whole through POST /media/mode (missing members take these defaults).
struct MediaMode {
  std::optional<std::string> granularity = "262144";  // nullopt: the header is left out
  bool finalizeRaw = false;                           // the finalize answer in binary instead of base64
  bool finalizeWithoutMedia = false;                  // the finalize answer carries no media record
  int downloadStatus = 200;                           // a 2xx other than 200 still serves the body
  std::int64_t cutAt = -1;                            // close the connection after this many body bytes
  std::int64_t flipAt = -1;                           // alter this byte of the body
  std::string contentEncoding;                        // a Content-Encoding header on downloads
};

// A large sealed body made chunk by chunk while it is sent: byte i of its plaintext is i mod 251.
struct GeneratedMedia {
  std::uint64_t size = 0;
  std::string key;  // 32 bytes
};

class MediaService {
 public:
  explicit MediaService(State& state) : state_(state) {}

  // The media path on a service listener; must be installed before InstallService's catch-all.
  void Install(httplib::Server& server, Origin origin);
  // POST /media/mode, POST /media/generate, GET /media/stored.
  void InstallControl(httplib::Server& server);

 private:
  struct PendingUpload {
    std::string mime;    // "" when the start carried none
    std::string length;  // as the start announced it
  };
  struct Stored {
    std::shared_ptr<const std::string> sealed;
    std::string mime;
  };

  void HandleStart(const httplib::Request& req, const std::string& body, httplib::Response& res, Origin origin);
  void HandleFinalize(const httplib::Request& req, const std::string& body, httplib::Response& res, Origin origin);
  void HandleDownload(const httplib::Request& req, httplib::Response& res, Origin origin);
  // Records the request with `body` (none when null) and returns its index.
  std::size_t Record(const httplib::Request& req, Origin origin, nlohmann::json decoded, const std::string* body);
  // Applies a rule of POST /faults on the media path; true when it answered.
  bool ApplyFault(httplib::Response& res);
  MediaMode Mode();

  State& state_;
  std::mutex mu_;
  MediaMode mode_;
  std::uint64_t next_ = 0;
  std::map<std::string, PendingUpload> uploads_;  // by upload id
  std::map<std::string, Stored> stored_;          // by media id
  std::map<std::string, GeneratedMedia> generated_;
};

// The chunked AES-256-GCM media format, on OpenSSL directly (the client's own code is what it tests).
namespace media_seal {

inline constexpr std::size_t kChunkSize = 32768;
inline constexpr std::size_t kChunkPlain = kChunkSize - 28;

// Length of the sealed form of `size` plaintext bytes.
std::uint64_t SealedLength(std::uint64_t size);
// Chunk `index` of a body of `chunks` chunks: nonce || ciphertext || tag.
std::string SealChunk(const std::string& key, std::uint32_t index, bool last, const std::string& plain);

}  // namespace media_seal

}  // namespace sim
