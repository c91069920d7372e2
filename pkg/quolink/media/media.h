// Media transfer: sealed uploads through the resumable upload protocol, and streamed, decrypting downloads.
//
// MediaTransfer gets everything it uses through its constructor: a requester that sends media
// requests as given (no cookies, no API key, no retries), the session fields the requests carry, and a
// logger. Client exposes its operations under the same names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "crypto/aesgcmstream.h"
#include "quolink/http/http_transport.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/conversations.pb.h"

namespace quolink::media {

// The path of the media endpoint on the relay origin, for uploads and downloads alike.
inline constexpr std::string_view kMediaPath = "/upload";

// Sends one media request exactly as built. Transport failures and cancellation of ctx are errors;
// every HTTP status is a response. The response body stays bound to ctx while it is read.
class MediaRequester {
 public:
  virtual ~MediaRequester() = default;
  [[nodiscard]] virtual base::Result<HTTPResponse> Do(const base::Context& ctx, HTTPRequest request) = 0;
};

// A MediaRequester over an HTTPClient: no cookies are added, nothing is retried, the body is handed
// out as received and streams through a bounded buffer.
class HTTPMediaRequester final : public MediaRequester {
 public:
  explicit HTTPMediaRequester(const HTTPClient& http) : http_(http) {}
  [[nodiscard]] base::Result<HTTPResponse> Do(const base::Context& ctx, HTTPRequest request) override;

 private:
  const HTTPClient& http_;
};

// The session fields that media requests carry, read at the moment a request is built.
struct MediaAuth {
  base::SecretBytes TachyonAuthToken;  // shared with the session
  std::string Network;                 // "GDitto" for a Google-account session, else ""
  std::optional<authentication::Device> Mobile;
};

class MediaAuthSource {
 public:
  virtual ~MediaAuthSource() = default;
  virtual MediaAuth CurrentMediaAuth() const = 0;
};

// The state of one upload between its two steps.
struct StartGoogleUpload {
  std::string UploadID;
  std::string UploadURL;
  std::string UploadStatus;
  std::int64_t ChunkGranularity = 0;  // recorded, not used: the whole file goes in one request
  std::string ControlURL;
  std::string MimeType;
  std::string EncryptedMediaBytes;
};

// The result of finalising an upload.
struct MediaUpload {
  std::string MediaID;
  std::int64_t MediaNumber = 0;
};

class MediaTransfer {
 public:
  MediaTransfer(MediaRequester& requester, const MediaAuthSource& auth, base::Logger logger);

  // Seals `data` under a fresh 32-byte key and uploads it. The MediaContent carries the format (from
  // the MIME tables), the media id, the name, the plaintext size, the key and the MIME type. Errors:
  // "failed to start upload: ...", "failed to finalize upload: ...".
  [[nodiscard]] base::Result<conversations::MediaContent> UploadMedia(const base::Context& ctx,
                                                                      std::span<const std::uint8_t> data,
                                                                      const std::string& fileName,
                                                                      const std::string& mime);

  // The first step. A status other than 200 is an HTTPError "http %d while starting media upload";
  // a missing or non-numeric chunk granularity "failed to parse chunk granularity: ...".
  [[nodiscard]] base::Result<StartGoogleUpload> StartUploadMedia(const base::Context& ctx, std::string sealed,
                                                                 const std::string& mime);

  // The second step: all sealed bytes in one request to the URL the start named. The answer may be
  // the response record in binary or in standard base64; one without a media record is an error.
  [[nodiscard]] base::Result<MediaUpload> FinalizeUploadMedia(const base::Context& ctx, StartGoogleUpload start);

  // Starts the download of a sealed file and returns a stream of its plaintext; nothing is read yet.
  // A key of another length than 32 bytes fails before any request. Any status outside 200-299 is an
  // HTTPError "http %d while downloading media". Decryption and transfer errors surface while
  // reading: the stream never reports its end before the last chunk authenticated, so a cut or
  // altered body is always an error, never a short file. Closing the stream closes the response.
  [[nodiscard]] base::Result<std::unique_ptr<crypto::AESGCMDecryptStream>> DownloadMedia(
      const base::Context& ctx, const std::string& mediaID, std::span<const std::uint8_t> key);

  // The start request's body: the standard base64 of the binary StartMediaUploadRequest.
  [[nodiscard]] base::Result<std::string> buildStartUploadPayload() const;

 private:
  authentication::AuthMessage buildAuthMessage(const MediaAuth& auth) const;

  MediaRequester& requester_;
  const MediaAuthSource& auth_;
  base::Logger logger_;
};

}  // namespace quolink::media
