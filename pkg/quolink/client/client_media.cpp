// Client's media operations: forwarding to media::MediaTransfer, and the session fields it reads.
#include "quolink/client/client.h"

namespace quolink {

// The session fields of media requests, read from the shared AuthData when a request is built.
class ClientMediaAuth final : public media::MediaAuthSource {
 public:
  explicit ClientMediaAuth(std::shared_ptr<const AuthData> auth) : auth_(std::move(auth)) {}
  media::MediaAuth CurrentMediaAuth() const override {
    if (auth_ == nullptr) return {};
    return media::MediaAuth{auth_->Token().TachyonAuthToken, auth_->AuthNetwork(), auth_->Mobile()};
  }

 private:
  std::shared_ptr<const AuthData> auth_;
};

void Client::initMedia() {
  mediaHTTP_ = std::make_unique<media::HTTPMediaRequester>(webRequests_->http());
  mediaAuth_ = std::make_unique<ClientMediaAuth>(auth_);
  media_ = std::make_unique<media::MediaTransfer>(*mediaHTTP_, *mediaAuth_, logger_);
}

base::Result<conversations::MediaContent> Client::UploadMedia(const base::Context& ctx,
                                                              std::span<const std::uint8_t> data,
                                                              const std::string& fileName, const std::string& mime) {
  return media_->UploadMedia(ctx, data, fileName, mime);
}

base::Result<media::StartGoogleUpload> Client::StartUploadMedia(const base::Context& ctx, std::string sealed,
                                                                const std::string& mime) {
  return media_->StartUploadMedia(ctx, std::move(sealed), mime);
}

base::Result<media::MediaUpload> Client::FinalizeUploadMedia(const base::Context& ctx, media::StartGoogleUpload start) {
  return media_->FinalizeUploadMedia(ctx, std::move(start));
}

base::Result<std::unique_ptr<crypto::AESGCMDecryptStream>> Client::DownloadMedia(const base::Context& ctx,
                                                                                 const std::string& mediaID,
                                                                                 std::span<const std::uint8_t> key) {
  return media_->DownloadMedia(ctx, mediaID, key);
}

}  // namespace quolink
