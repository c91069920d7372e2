// Set-Cookie parsing: the cookie-pair of RFC 6265 section 4.1.1, with its name and value checks.
#include "quolink/session/cookies.h"

#include <algorithm>
#include <string_view>

namespace quolink {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An HTTP token character: visible ASCII except the separators.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsCookieValueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool IsSendableCookie(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (IsControl(c) || c == ' ' || c == '=' || c == ';') return false;
  }
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return IsControl(static_cast<unsigned char>(c)) || c == ';'; });
}

base::Status CheckCookies(const SecretCookieMap& cookies) {
  for (const auto& [name, value] : cookies) {
    if (IsSendableCookie(name, value.View())) continue;
    const bool printable = std::none_of(name.begin(), name.end(), [](char c) { return IsControl(c); });
    return base::Fail(base::Error::New(
        printable && !name.empty() ? "cookie " + name + " holds a character a cookie header cannot carry"
                                   : std::string("a cookie name holds a character a cookie header cannot carry")));
  }
  return base::Ok();
}

std::optional<std::pair<std::string, std::string>> ParseSetCookie(std::string_view header) {
  std::string_view pair = TrimSpace(header.substr(0, header.find(';')));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = pair.substr(0, eq);
  std::string_view value = pair.substr(eq + 1);
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::nullopt;
  }
  // A value may come in double quotes; the quotes are not part of it.
  if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (unsigned char c : value) {
    if (!IsCookieValueChar(c)) return std::nullopt;
  }
  return std::make_pair(std::string(name), std::string(value));
}

}  // namespace quolink
