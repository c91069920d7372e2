// The MIME and format tables, and the media header builders.
#include <gtest/gtest.h>

#include "quolink/media/media_headers.h"
#include "quolink/media/media_types.h"

namespace quolink::media {
namespace {

using namespace conversations;

TEST(MediaTypesTest, UploadFormatComesFromTheMimeTypeOrItsMajorType) {
  const struct {
    std::string mime;
    MediaFormats want;
  } cases[] = {
      {"image/png", IMAGE_PNG},
      {"image/heic", IMAGE_UNSPECIFIED},  // not in the table: the "image" fallback
      {"IMAGE/PNG", UNSPECIFIED_TYPE},    // keys are case-sensitive, the major type too
      {"text/plain", APP_TXT},
      {"text/x-unknown", APP_TXT},
      {"application/x-unknown", APP_UNSPECIFIED},
      {"video", VIDEO_UNSPECIFIED},
      {"font/woff", UNSPECIFIED_TYPE},
      {"", UNSPECIFIED_TYPE},
      {"image/png; charset=x", IMAGE_UNSPECIFIED},  // parameters are not stripped here
  };
  for (const auto& c : cases) EXPECT_EQ(MediaFormatOf(c.mime), c.want) << c.mime;
  EXPECT_EQ(mimeMediaTypes().size(), 41u);
}

TEST(MediaTypesTest, FormatTableNamesExtensionAndMimeType) {
  const struct {
    MediaFormats format;
    std::string extension, mime;
    MediaFormats type;
  } cases[] = {
      {IMAGE_JPEG, "jpeg", "image/jpeg", IMAGE_JPEG},
      {TEXT_VCARD, "vcard", "text/vcard", TEXT_VCARD},
      {IMAGE_UNSPECIFIED, "", "", IMAGE_UNSPECIFIED},
      {IMAGE_X_MS_BMP, "bmp", "image/x-ms-bmp", IMAGE_X_MS_BMP},
      {APP_TXT, "txt", "text/plain", APP_TXT},
      // The calendar aliases are copies of their entries, with the empty MIME type of the copy.
      {CAL_TEXT_XVCALENDAR, "vcs", "", CAL_TEXT_VCALENDAR},
      {CAL_APPLICATION_VCS, "vcs", "", CAL_TEXT_VCALENDAR},
      {CAL_APPLICATION_ICS, "ics", "", CAL_TEXT_CALENDAR},
      {CAL_TEXT_CALENDAR, "ics", "text/calendar", CAL_TEXT_CALENDAR},
  };
  const auto& table = formatMediaTypes();
  for (const auto& c : cases) {
    auto it = table.find(c.format);
    ASSERT_NE(it, table.end()) << MediaFormats_Name(c.format);
    EXPECT_EQ(it->second.Extension, c.extension) << MediaFormats_Name(c.format);
    EXPECT_EQ(it->second.Format, c.mime) << MediaFormats_Name(c.format);
    EXPECT_EQ(it->second.Type, c.type) << MediaFormats_Name(c.format);
  }
  // Every format from 1 to 42 has an entry; 0 and 43 have none.
  EXPECT_EQ(table.count(UNSPECIFIED_TYPE), 0u);
  EXPECT_EQ(table.count(CAL_APPLICATION_HBSVCS), 0u);
  for (int f = 1; f <= 42; ++f) EXPECT_EQ(table.count(static_cast<MediaFormats>(f)), 1u) << f;
}

TEST(MediaHeadersTest, EmptyPartsOfTheUploadHeadersAreLeftOut) {
  HTTPHeaders start;
  util::BuildUploadHeaders(start, "31", "start", "", "", "resumable");
  EXPECT_EQ(start.Get("x-goog-upload-protocol"), "resumable");
  EXPECT_EQ(start.Get("x-goog-upload-header-content-length"), "31");
  EXPECT_FALSE(start.Has("x-goog-upload-offset"));
  EXPECT_FALSE(start.Has("x-goog-upload-header-content-type"));
  EXPECT_FALSE(start.Has("x-goog-api-key"));

  HTTPHeaders download;
  util::AddDownloadHeaders(download, "bWV0YQ==");
  EXPECT_EQ(download.Get("x-goog-download-metadata"), "bWV0YQ==");
  EXPECT_FALSE(download.Has("content-type"));
  EXPECT_EQ(download.Get("accept-encoding"), "gzip, deflate, br");
}

}  // namespace
}  // namespace quolink::media
