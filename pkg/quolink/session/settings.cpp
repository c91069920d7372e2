// Origins of the service, with their environment overrides.
#include "quolink/session/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/ascii.h"
#include "base/logger.h"

namespace quolink {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port of one to five digits, 1 to 65535.
bool IsPort(std::string_view s) {
  if (!AllDigits(s) || s.size() > 5) return false;
  const int port = std::stoi(std::string(s));
  return port > 0 && port <= 65535;
}

// 127.a.b.c in dotted decimal, each part 0 to 255 without leading zeros.
bool IsLoopbackIPv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A DNS name or dotted address (letters, digits, '-', '.'), or a bracketed IPv6 literal.
bool IsHostSyntax(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

std::string TrimSlashes(std::string origin) {
  // "http://127.0.0.1:8443/" and "http://127.0.0.1:8443" name the same origin; paths start with "/".
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string FromEnv(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0' || !IsAcceptableAPIOrigin(value)) return std::string(fallback);
  return TrimSlashes(value);
}

// Every request asks for its origin, and checking an override takes a handful of allocations; the
// answer for the value last seen is kept per thread and per variable. The variable itself is read
// every time: tests change it while the process runs.
class OriginMemo {
 public:
  OriginMemo(std::string_view name, std::string_view fallback) : name_(name), fallback_(fallback) {}
  std::string Get() {
    const char* value = std::getenv(name_.c_str());
    const std::string_view raw = value == nullptr ? std::string_view() : std::string_view(value);
    if (!known_ || raw != raw_) {
      raw_.assign(raw);
      origin_ = FromEnv(name_, fallback_);
      known_ = true;
    }
    return origin_;
  }

 private:
  const std::string name_;
  const std::string_view fallback_;
  bool known_ = false;
  std::string raw_;
  std::string origin_;
};

}  // namespace

WebClientAPIKey ResolveWebClientAPIKey() {
  const char* value = std::getenv(std::string(kWebClientAPIKeyEnv).c_str());
  if (value == nullptr || *value == '\0') return {std::string(kWebClientAPIKey), WebClientAPIKey::Source::kPlaceholder};
  const std::string_view key(value);
  const bool usable = key.size() <= 128 && std::all_of(key.begin(), key.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                      });
  if (!usable) return {std::string(kWebClientAPIKey), WebClientAPIKey::Source::kRefused};
  return {std::string(key), WebClientAPIKey::Source::kUser};
}

void LogPlaceholderAPIKeyUse(const base::Logger& log, const WebClientAPIKey& key, const APIOrigins& origins) {
  switch (key.From) {
    case WebClientAPIKey::Source::kUser: return;
    case WebClientAPIKey::Source::kRefused:
      log.Error()
          .Str("variable", kWebClientAPIKeyEnv)
          .Msg(
              "Refusing the API key: only letters, digits, '-', '_' and '.' (at most 128) are accepted; using the "
              "unconfirmed placeholder key");
      return;
    case WebClientAPIKey::Source::kPlaceholder: break;
  }
  if (origins.Account != kDefaultAccountAPIBase && origins.Relay != kDefaultRelayAPIBase) return;
  log.Error()
      .Str("variable", kWebClientAPIKeyEnv)
      .Msg(
          "The web client's API key is an unconfirmed placeholder, which the real service is expected to refuse; "
          "set BRINDLEX_WEB_CLIENT_API_KEY to the web client's key");
}

bool IsAcceptableAPIOrigin(std::string_view value) {
  const std::string origin = TrimSlashes(std::string(value));
  const auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = base::LowerASCII(std::string_view(origin).substr(0, sep));
  std::string_view authority = std::string_view(origin).substr(sep + 3);
  // No path, query, fragment or user info: only a host and a port.
  if (authority.find_first_of("/?#@\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    if (!IsPort(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  if (!IsHostSyntax(host)) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string lower = base::LowerASCII(host);
  return lower == "localhost" || lower == "[::1]" || IsLoopbackIPv4(lower);
}

std::string AccountAPIBase() {
  thread_local OriginMemo memo(kAccountAPIBaseEnv, kDefaultAccountAPIBase);
  return memo.Get();
}
std::string RelayAPIBase() {
  thread_local OriginMemo memo(kRelayAPIBaseEnv, kDefaultRelayAPIBase);
  return memo.Get();
}

APIOrigins ResolveAPIOrigins() { return APIOrigins{AccountAPIBase(), RelayAPIBase()}; }

void LogRefusedOriginOverrides(const base::Logger& log) {
  for (std::string_view name : {kAccountAPIBaseEnv, kRelayAPIBaseEnv}) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0' || IsAcceptableAPIOrigin(value)) continue;
    log.Error()
        .Str("variable", name)
        .Msg(
            "Refusing the origin override: only https://, or http:// to a loopback address, is accepted; using the "
            "default origin");
  }
}

}  // namespace quolink
