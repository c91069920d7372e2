// The configuration version and browser details that every registration and request carries.
#include "quoproto/fixed_records.h"

namespace quolink::quoproto {
namespace {

constexpr int kConfigYear = 2026;
constexpr int kConfigMonth = 9;
constexpr int kConfigDay = 2;
constexpr int kConfigV1 = 4;
constexpr int kConfigV2 = 6;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 "
    "Safari/537.36";
constexpr const char* kOS = "quolink";

}  // namespace

authentication::ConfigVersion MakeConfigVersion() {
  authentication::ConfigVersion version;
  version.set_year(kConfigYear);
  version.set_month(kConfigMonth);
  version.set_day(kConfigDay);
  version.set_v1(kConfigV1);
  version.set_v2(kConfigV2);
  return version;
}

authentication::BrowserDetails MakeBrowserDetails() {
  authentication::BrowserDetails details;
  details.set_useragent(kUserAgent);
  details.set_browsertype(authentication::OTHER);
  details.set_os(kOS);
  details.set_devicetype(authentication::TABLET);
  return details;
}

}  // namespace quolink::quoproto
