// Cookies on their way into a request: what may go into the Cookie header, and what is refused.
#include <gtest/gtest.h>

#include "quolink/session/auth_data.h"
#include "quolink/session/cookies.h"

namespace quolink {
namespace {

TEST(Cookies, OnlyCookiesAHeaderCanCarryAreSent) {
  struct Case {
    std::string name, value;
    bool sendable;
  };
  const Case cases[] = {
      {"SAPISID", "abc/DEF-123_x=", true},
      {"__Secure-3PSID", "", true},
      {"SID", "two words", true},
      {"SID", "zz9\r\nX-Injected: 1", false},
      {"SID", "zz9\nb", false},
      {"SID", std::string("zz9\0b", 5), false},
      {"SID", "zz9\tb", false},
      {"SID", "zz9\x7f", false},
      {"SID", "zz9; admin=1", false},
      {"S\r\nID", "zz9", false},
      {"S ID", "zz9", false},
      {"S=ID", "zz9", false},
      {"S;ID", "zz9", false},
      {"", "zz9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSendableCookie(c.name, c.value), c.sendable) << c.name << "=" << c.value;
    auto st = CheckCookies({{"OK", base::SecretBytes(std::string_view("fine"))}, {c.name, base::SecretBytes(c.value)}});
    EXPECT_EQ(static_cast<bool>(st), c.sendable) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message().find("zz9"), std::string::npos) << "the value is never part of the error";
      EXPECT_EQ(st.error().message().find_first_of("\r\n"), std::string::npos);
    }
  }
}

TEST(Cookies, ARequestCarriesOnlyTheSendableOnes) {
  auto auth = NewAuthData();
  auth->SetCookies(CookieMap{{"A", "1"}, {"B", "2\r\nX-Injected: 1"}, {"C", "3; D=4"}, {"E", "5"}});
  HTTPRequest req;
  auth->AddCookiesToRequest(req, 1704164645);
  EXPECT_EQ(req.Header.Get("cookie"), "A=1; E=5");
}

}  // namespace
}  // namespace quolink
