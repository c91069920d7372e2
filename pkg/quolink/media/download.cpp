// Downloads: the metadata request, and a decrypting stream over the response body as it arrives.
#include <fmt/format.h>

#include "base/base64.h"
#include "crypto/aesgcm.h"
#include "quolink/events/errors.h"
#include "quolink/media/media.h"
#include "quolink/media/media_headers.h"
#include "quolink/session/settings.h"
#include "quoproto/client.pb.h"

namespace quolink::media {
namespace {

// The response body as the decryptor's source. A transfer that breaks off (a connection closed
// before the announced length) is a read error, which the decryptor reports as "failed to read
// chunk #n: ...": a download cut short never looks like a complete one.
class ResponseBodySource final : public crypto::ByteSource {
 public:
  explicit ResponseBodySource(std::shared_ptr<BodyStream> body) : body_(std::move(body)) {}
  ~ResponseBodySource() override { body_->Close(); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) override { return body_->Read(dst); }
  base::Status Close() override {
    body_->Close();
    return base::Ok();
  }

 private:
  std::shared_ptr<BodyStream> body_;
};

}  // namespace

base::Result<std::unique_ptr<crypto::AESGCMDecryptStream>> MediaTransfer::DownloadMedia(
    const base::Context& ctx, const std::string& mediaID, std::span<const std::uint8_t> key) {
  auto helper = crypto::NewAESGCMHelper(key);
  if (!helper) return base::Fail(helper.error());

  client::DownloadAttachmentRequest req;
  req.mutable_info()->set_attachmentid(mediaID);
  req.mutable_info()->set_encrypted(true);
  *req.mutable_authdata() = buildAuthMessage(auth_.CurrentMediaAuth());
  std::string bytes;
  if (!req.SerializeToString(&bytes)) {
    return base::Fail(
        base::Error::Wrap("failed to marshal download request",
                          base::Error::New(fmt::format("proto: cannot serialize {}", std::string(req.GetTypeName())))));
  }

  HTTPRequest request;
  request.Method = "GET";
  request.URL = RelayAPIBase() + std::string(kMediaPath);
  util::AddDownloadHeaders(request.Header, base::Base64Encode(bytes));
  auto response = requester_.Do(ctx, std::move(request));
  if (!response) return base::Fail(base::Error::Wrap("failed to send request", response.error()));
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    response->Body->Close();
    response->Body.reset();
    return base::Fail(events::MakeHTTPError(events::HTTPError{"downloading media", std::move(*response), ""}));
  }
  return std::make_unique<crypto::AESGCMDecryptStream>(std::move(*helper),
                                                       std::make_unique<ResponseBodySource>(std::move(response->Body)));
}

}  // namespace quolink::media
