// What media requests must look like: the header table of each kind and the authentication they carry.
#include "media_checks.h"

#include <fmt/format.h>

#include "base/uuid.h"
#include "quolink/session/settings.h"

namespace sim {
namespace {

// Builds the expected header table for one kind of media request and compares a received request
// with it, and separately compares the authentication message of a request with fixed values and
// the simulator's sessions. Rules holds the expectations as data, so CheckMediaHeaders needs a
// single loop for the three kinds. Neither check stops at the first problem: both return a list of
// messages, and an empty list means the request matched. Headers outside the table are not looked
// at.
struct HeaderRule {
  std::string_view name;
  std::optional<std::string> value;  // nullopt: must be absent
};

// The headers every media request carries, spelled out here rather than taken from the client.
std::vector<HeaderRule> Rules(MediaKind kind, const std::string& lengthOrEmpty, const std::string& mimeOrEmpty) {
  const std::string origin(quolink::kWebClientOrigin);
  std::vector<HeaderRule> rules = {
      {"sec-ch-ua", R"("Google Chrome";v="152", "Chromium";v="152", "Not-A.Brand";v="24")"},
      {"sec-ch-ua-mobile", "?1"},
      {"sec-ch-ua-platform", "\"Android\""},
      {"user-agent",
       "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 Safari/537.36"},
      {"accept", "*/*"},
      {"origin", origin},
      {"referer", origin + "/"},
      {"sec-fetch-site", "cross-site"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-dest", "empty"},
      {"accept-encoding", "gzip, deflate, br"},
      {"accept-language", "en-US,en;q=0.9"},
      // The media endpoint takes neither the API key nor the session's cookies.
      {"x-goog-api-key", std::nullopt},
      {"x-user-agent", std::nullopt},
      {"cookie", std::nullopt},
      {"authorization", std::nullopt},
  };
  const bool upload = kind != MediaKind::Download;
  rules.push_back({"content-type", upload
                                       ? std::optional<std::string>("application/x-www-form-urlencoded;charset=UTF-8")
                                       : std::nullopt});
  rules.push_back(
      {"x-goog-upload-protocol", kind == MediaKind::Start ? std::optional<std::string>("resumable") : std::nullopt});
  rules.push_back({"x-goog-upload-command", kind == MediaKind::Start ? std::optional<std::string>("start")
                                            : kind == MediaKind::Finalize
                                                ? std::optional<std::string>("upload, finalize")
                                                : std::nullopt});
  rules.push_back(
      {"x-goog-upload-offset", kind == MediaKind::Finalize ? std::optional<std::string>("0") : std::nullopt});
  rules.push_back(
      {"x-goog-upload-header-content-length", upload ? std::optional<std::string>(lengthOrEmpty) : std::nullopt});
  rules.push_back({"x-goog-upload-header-content-type",
                   upload && !mimeOrEmpty.empty() ? std::optional<std::string>(mimeOrEmpty) : std::nullopt});
  if (kind != MediaKind::Download) rules.push_back({"x-goog-download-metadata", std::nullopt});
  return rules;
}

}  // namespace

std::vector<std::string> CheckMediaHeaders(const httplib::Request& req, MediaKind kind, const std::string& length,
                                           const std::string& mime) {
  std::vector<std::string> problems;
  for (const auto& rule : Rules(kind, length, mime)) {
    // The lookups take a C string, and a string_view does not promise a terminating zero, hence
    // the copy.
    std::string name(rule.name);
    std::size_t count = req.get_header_value_count(name.c_str());
    if (!rule.value) {
      if (count > 0) problems.push_back(fmt::format("header {} sent, expected none", name));
      continue;
    }
    if (count == 0) {
      problems.push_back(fmt::format("header {} missing", name));
      continue;
    }
    // A repeated header is reported but its value is still compared, so one header can yield two
    // problems.
    if (count > 1) problems.push_back(fmt::format("header {} sent more than once", name));
    std::string got = req.get_header_value(name.c_str());
    if (got != *rule.value) problems.push_back(fmt::format("header {} is {:?}, expected {:?}", name, got, *rule.value));
  }
  return problems;
}

std::vector<std::string> CheckMediaAuth(const authentication::AuthMessage& auth, State& state) {
  std::vector<std::string> problems;
  const auto& cv = auth.configversion();
  if (cv.year() != 2026 || cv.month() != 9 || cv.day() != 2 || cv.v1() != 4 || cv.v2() != 6) {
    problems.push_back(fmt::format("configVersion {}-{}-{} {}.{}, expected 2026-9-2 4.6", cv.year(), cv.month(),
                                   cv.day(), cv.v1(), cv.v2()));
  }
  auto parsed = base::UUID::Parse(auth.requestid());
  // Comparing the parsed id's own spelling with the text rejects other notations of the same id.
  // The high half of byte 6 is the UUID version: 0x4a >> 4 gives 4, the random kind.
  if (!parsed || parsed->String() != auth.requestid() || (parsed->bytes[6] >> 4) != 4) {
    problems.push_back(fmt::format("requestID {:?} is no random UUID", auth.requestid()));
  }
  // The expected network comes from the session, so an unknown token yields one problem and the
  // network goes unchecked.
  auto session = state.SessionByToken(auth.tachyonauthtoken());
  if (!session) {
    problems.push_back("tachyonAuthToken of no session");
  } else if (auth.network() != session->network) {
    problems.push_back(fmt::format("network {:?}, expected {:?}", auth.network(), session->network));
  }
  return problems;
}

}  // namespace sim
