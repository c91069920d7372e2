// A complete session for tests: fresh keys, both devices, a token and cookies whose number sets the
// document's size.
#pragma once

#include <memory>
#include <string>

#include "quolink/session/auth_data.h"

namespace bridgetest {

inline std::shared_ptr<quolink::AuthData> CompleteSession(int cookies = 1, const std::string& token = "token") {
  auto auth = quolink::NewAuthData();
  authentication::Device browser;
  browser.set_userid(1);
  browser.set_sourceid("browser-source");
  browser.set_network("Bugle");
  authentication::Device mobile = browser;
  mobile.set_sourceid("mobile-source");
  auth->SetBrowser(browser);
  auth->SetMobile(mobile);
  quolink::TachyonToken t;
  t.TachyonAuthToken = base::SecretBytes(token);
  auth->SetToken(t);
  quolink::CookieMap map;
  for (int i = 0; i < cookies; ++i)
    map["cookie" + std::to_string(i)] = std::string(40, static_cast<char>('a' + i % 26));
  auth->SetCookies(map);
  return auth;
}

}  // namespace bridgetest
