// Uploads: sealing, the start step and the finalize step of the resumable upload protocol.
#include <fmt/format.h>

#include <charconv>

#include "base/base64.h"
#include "base/uuid.h"
#include "crypto/aesgcm.h"
#include "crypto/generate.h"
#include "quolink/events/errors.h"
#include "quolink/media/media.h"
#include "quolink/media/media_headers.h"
#include "quolink/media/media_types.h"
#include "quolink/session/settings.h"
#include "quoproto/client.pb.h"
#include "quoproto/fixed_records.h"

namespace quolink::media {
namespace {

constexpr std::size_t kMediaKeySize = 32;

// A decimal integer, optionally signed, and nothing else.
base::Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
    return base::Fail(base::Error::New(fmt::format("invalid decimal integer {:?}", text)));
  }
  return value;
}

// The finalize answer comes as the response record in binary or as its standard base64 text. Only
// a body that can be base64 at all (length a multiple of 4, alphabet and padding only) is decoded.
bool LooksLikeBase64(std::string_view body) {
  if (body.size() % 4 != 0) return false;
  for (unsigned char c : body) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

base::Error HTTPStatusError(std::string action, HTTPResponse response) {
  response.Body.reset();  // closed by the caller; the record carries status and headers only
  return events::MakeHTTPError(events::HTTPError{std::move(action), std::move(response), ""});
}

}  // namespace

base::Result<HTTPResponse> HTTPMediaRequester::Do(const base::Context& ctx, HTTPRequest request) {
  request.RawContent = true;
  // One media chunk is 32 KiB; a few of them may wait while the reader decrypts.
  request.MaxBufferedBody = 256 * 1024;
  std::string what = fmt::format("{} \"{}\"", request.Method == "POST" ? "Post" : request.Method, request.URL);
  CancelCheck cancelled = [ctx, what]() -> base::Status {
    if (auto err = ctx.Err()) return base::Fail(base::Error::Wrap(what, *err));
    return base::Ok();
  };
  return http_.Do(std::move(request), std::move(cancelled));
}

MediaTransfer::MediaTransfer(MediaRequester& requester, const MediaAuthSource& auth, base::Logger logger)
    : requester_(requester), auth_(auth), logger_(std::move(logger)) {}

authentication::AuthMessage MediaTransfer::buildAuthMessage(const MediaAuth& auth) const {
  authentication::AuthMessage msg;
  msg.set_requestid(base::UUID::NewRandom().String());
  msg.set_tachyonauthtoken(std::string(auth.TachyonAuthToken.View()));
  if (!auth.Network.empty()) msg.set_network(auth.Network);
  *msg.mutable_configversion() = quoproto::MakeConfigVersion();
  return msg;
}

base::Result<std::string> MediaTransfer::buildStartUploadPayload() const {
  MediaAuth auth = auth_.CurrentMediaAuth();
  client::StartMediaUploadRequest req;
  req.set_attachmenttype(1);
  *req.mutable_authdata() = buildAuthMessage(auth);
  if (auth.Mobile) *req.mutable_mobile() = *auth.Mobile;
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    return base::Fail(base::Error::New(fmt::format("proto: cannot serialize {}", std::string(req.GetTypeName()))));
  }
  return base::Base64Encode(bytes);
}

base::Result<conversations::MediaContent> MediaTransfer::UploadMedia(const base::Context& ctx,
                                                                     std::span<const std::uint8_t> data,
                                                                     const std::string& fileName,
                                                                     const std::string& mime) {
  const conversations::MediaFormats format = MediaFormatOf(mime);
  base::Bytes key = crypto::GenerateKey(kMediaKeySize);
  auto helper = crypto::NewAESGCMHelper(key);
  if (!helper) return base::Fail(base::Error::Wrap("failed to encrypt media", helper.error()));
  // Sealed straight into the string that the start record carries and the finalize request sends:
  // the one copy of the sealed body in memory.
  std::string sealed;
  (*helper)->EncryptDataTo(data, sealed);

  auto start = StartUploadMedia(ctx, std::move(sealed), mime);
  if (!start) return base::Fail(base::Error::Wrap("failed to start upload", start.error()));
  auto upload = FinalizeUploadMedia(ctx, std::move(*start));
  if (!upload) return base::Fail(base::Error::Wrap("failed to finalize upload", upload.error()));

  conversations::MediaContent content;
  content.set_format(format);
  content.set_mediaid(upload->MediaID);
  content.set_medianame(fileName);
  content.set_size(static_cast<std::int64_t>(data.size()));
  content.set_decryptionkey(key.data(), key.size());
  content.set_mimetype(mime);
  return content;
}

base::Result<StartGoogleUpload> MediaTransfer::StartUploadMedia(const base::Context& ctx, std::string sealed,
                                                                const std::string& mime) {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = RelayAPIBase() + std::string(kMediaPath);
  util::BuildUploadHeaders(request.Header, std::to_string(sealed.size()), "start", "", mime, "resumable");
  auto payload = buildStartUploadPayload();
  if (!payload) return base::Fail(base::Error::Wrap("failed to build payload", payload.error()));
  request.Body = std::move(*payload);

  auto response = requester_.Do(ctx, std::move(request));
  if (!response) return base::Fail(base::Error::Wrap("failed to send request", response.error()));
  response->Body->Close();
  if (response->StatusCode != 200) return base::Fail(HTTPStatusError("starting media upload", std::move(*response)));

  const HTTPHeaders& h = response->Header;
  auto granularity = ParseDecimal(h.Get("x-goog-upload-chunk-granularity"));
  if (!granularity) return base::Fail(base::Error::Wrap("failed to parse chunk granularity", granularity.error()));
  StartGoogleUpload start;
  start.UploadID = h.Get("x-guploader-uploadid");
  start.UploadURL = h.Get("x-goog-upload-url");
  start.UploadStatus = h.Get("x-goog-upload-status");
  start.ChunkGranularity = *granularity;
  start.ControlURL = h.Get("x-goog-upload-control-url");
  start.MimeType = mime;
  start.EncryptedMediaBytes = std::move(sealed);
  return start;
}

base::Result<MediaUpload> MediaTransfer::FinalizeUploadMedia(const base::Context& ctx, StartGoogleUpload start) {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = start.UploadURL;
  util::BuildUploadHeaders(request.Header, std::to_string(start.EncryptedMediaBytes.size()), "upload, finalize", "0",
                           start.MimeType, "");
  request.Body = std::move(start.EncryptedMediaBytes);

  auto response = requester_.Do(ctx, std::move(request));
  if (!response) return base::Fail(base::Error::Wrap("failed to send request", response.error()));
  // Closed on every path below: the shared body closes when the response goes out of scope, and
  // ReadAll has finished the transfer before any decoding starts.
  if (response->StatusCode != 200) {
    response->Body->Close();
    return base::Fail(HTTPStatusError("finalizing media upload", std::move(*response)));
  }
  auto body = response->Body->ReadAll();
  response->Body->Close();
  if (!body) return base::Fail(base::Error::Wrap("failed to read response", body.error()));

  std::string raw;
  if (LooksLikeBase64(*body)) {
    auto decoded = base::Base64Decode(*body);
    if (!decoded) return base::Fail(base::Error::Wrap("failed to decode response", decoded.error()));
    raw.assign(decoded->begin(), decoded->end());
  } else {
    raw = std::move(*body);
  }
  logger_.Debug().Str("upload_status", response->Header.Get("x-goog-upload-status")).Msg("Upload complete");

  client::UploadMediaResponse out;
  if (!out.ParseFromString(raw)) {
    return base::Fail(
        base::Error::Wrap("failed to unmarshal response",
                          base::Error::New(fmt::format("proto: cannot parse invalid wire-format data into {}",
                                                       std::string(out.GetTypeName())))));
  }
  // An answer without the media record names nothing the phone could fetch: sending a message that
  // points at an empty media id would lose the attachment without a word.
  if (!out.has_media()) return base::Fail(base::Error::New("upload response has no media"));
  return MediaUpload{out.media().mediaid(), out.media().medianumber()};
}

}  // namespace quolink::media
