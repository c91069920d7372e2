// Client's media operations: forwarding to media::MediaTransfer.
#include "quolink/client/client.h"

namespace quolink {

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
