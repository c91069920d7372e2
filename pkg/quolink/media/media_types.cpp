// The MIME and format tables of media transfer.
#include "quolink/media/media_types.h"

namespace quolink::media {

using namespace conversations;

// Translates between MIME text and media formats with two read-only tables. The MIME table is
// written out by hand, and formatMediaTypes turns it round on its first call, so a new row here
// reaches both directions. MediaFormatOf uses the MIME table alone, first with the full text and
// then with the major type.
const std::map<std::string, MediaType, std::less<>>& mimeMediaTypes() {
  // The middle field stays empty in each row because formatMediaTypes fills it in from the key. A
  // new key for a format already listed also takes over that format's reverse entry if it sorts
  // after the existing key.
  static const std::map<std::string, MediaType, std::less<>> table{
      {"image/jpeg", {"jpeg", "", IMAGE_JPEG}},
      {"image/jpg", {"jpg", "", IMAGE_JPG}},
      {"image/png", {"png", "", IMAGE_PNG}},
      {"image/gif", {"gif", "", IMAGE_GIF}},
      {"image/wbmp", {"wbmp", "", IMAGE_WBMP}},
      {"image/bmp", {"bmp", "", IMAGE_X_MS_BMP}},
      {"image/x-ms-bmp", {"bmp", "", IMAGE_X_MS_BMP}},
      {"video/mp4", {"mp4", "", VIDEO_MP4}},
      {"video/3gpp2", {"3gpp2", "", VIDEO_3G2}},
      {"video/3gpp", {"3gpp", "", VIDEO_3GPP}},
      {"video/webm", {"webm", "", VIDEO_WEBM}},
      {"video/x-matroska", {"mkv", "", VIDEO_MKV}},
      {"audio/aac", {"aac", "", AUDIO_AAC}},
      {"audio/amr", {"amr", "", AUDIO_AMR}},
      {"audio/mp3", {"mp3", "", AUDIO_MP3}},
      {"audio/mpeg", {"mpeg", "", AUDIO_MPEG}},
      {"audio/mpg", {"mpg", "", AUDIO_MPG}},
      {"audio/mp4", {"mp4", "", AUDIO_MP4}},
      {"audio/mp4-latm", {"latm", "", AUDIO_MP4_LATM}},
      {"audio/3gpp", {"3gpp", "", AUDIO_3GPP}},
      {"audio/ogg", {"ogg", "", AUDIO_OGG}},
      {"text/vcard", {"vcard", "", TEXT_VCARD}},
      {"application/pdf", {"pdf", "", APP_PDF}},
      {"text/plain", {"txt", "", APP_TXT}},
      {"text/html", {"html", "", APP_HTML}},
      {"application/msword", {"doc", "", APP_DOC}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx", "", APP_DOCX}},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx", "", APP_PPTX}},
      {"application/vnd.ms-powerpoint", {"ppt", "", APP_PPT}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx", "", APP_XLSX}},
      {"application/vnd.ms-excel", {"xls", "", APP_XLS}},
      {"application/vnd.android.package-archive", {"apk", "", APP_APK}},
      {"application/zip", {"zip", "", APP_ZIP}},
      {"application/java-archive", {"jar", "", APP_JAR}},
      {"text/x-calendar", {"vcs", "", CAL_TEXT_VCALENDAR}},
      {"text/calendar", {"ics", "", CAL_TEXT_CALENDAR}},
      {"image", {"", "", IMAGE_UNSPECIFIED}},
      {"video", {"", "", VIDEO_UNSPECIFIED}},
      {"audio", {"", "", AUDIO_UNSPECIFIED}},
      {"application", {"", "", APP_UNSPECIFIED}},
      {"text", {"", "", APP_TXT}},
  };
  return table;
}

const std::map<MediaFormats, MediaType>& formatMediaTypes() {
  static const std::map<MediaFormats, MediaType> table = [] {
    const auto& mime = mimeMediaTypes();
    std::map<MediaFormats, MediaType> out;
    // The aliases are copies of their entries in the MIME table, so they keep its empty Format.
    out[CAL_TEXT_XVCALENDAR] = mime.at("text/x-calendar");
    // The copy keeps the Type of its source, so the entry found under CAL_APPLICATION_VCS carries
    // CAL_TEXT_VCALENDAR. at() throws if the key is ever renamed in the MIME table.
    out[CAL_APPLICATION_VCS] = mime.at("text/x-calendar");
    out[CAL_APPLICATION_ICS] = mime.at("text/calendar");
    // The walk goes in key order, so of two keys with one format the later key's entry stays.
    for (const auto& [key, entry] : mime) {
      // A bare major type has no slash and so keeps an empty Format. "text" sorts before
      // "text/plain", so APP_TXT first gets the bare entry and ends as "txt" with "text/plain".
      out[entry.Type] = MediaType{entry.Extension, key.find('/') != std::string::npos ? key : entry.Format, entry.Type};
    }
    return out;
  }();
  return table;
}

MediaFormats MediaFormatOf(std::string_view mime) {
  const auto& table = mimeMediaTypes();
  // std::less<> lets find take the string_view without building a std::string.
  if (auto it = table.find(mime); it != table.end()) return it->second.Type;
  // "image/heic" misses above and is cut to "image", which gives IMAGE_UNSPECIFIED; "text/plain;
  // charset=utf-8" gets APP_TXT through "text". Without a slash, find returns npos and substr
  // keeps the whole text, so the second search misses as well.
  if (auto it = table.find(mime.substr(0, mime.find('/'))); it != table.end()) return it->second.Type;
  return UNSPECIFIED_TYPE;
}

}  // namespace quolink::media
