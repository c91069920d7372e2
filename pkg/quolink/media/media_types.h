// The tables that relate MIME types to the service's media formats.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "quoproto/conversations.pb.h"

namespace quolink::media {

// One table entry.
struct MediaType {
  std::string Extension;  // usual file extension without dot; may be empty
  std::string Format;     // a MIME type; always empty in mimeMediaTypes
  conversations::MediaFormats Type = conversations::UNSPECIFIED_TYPE;
};

// MIME text (exact, case-sensitive) → entry; 41 keys, the last five bare major types used as fallbacks.
// Built on first use and only read afterwards.
const std::map<std::string, MediaType, std::less<>>& mimeMediaTypes();

// Format → entry, built once from mimeMediaTypes with the three calendar aliases. UNSPECIFIED_TYPE and
// CAL_APPLICATION_HBSVCS have no entry. Of two MIME keys with the same format, the one that sorts
// last wins: "image/x-ms-bmp" for IMAGE_X_MS_BMP, "text/plain" for APP_TXT.
const std::map<conversations::MediaFormats, MediaType>& formatMediaTypes();

// The format of an upload: the entry of `mime`, else that of its major type (the text before the
// first "/"), else UNSPECIFIED_TYPE.
conversations::MediaFormats MediaFormatOf(std::string_view mime);

}  // namespace quolink::media
