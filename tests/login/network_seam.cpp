// The network set-up of the end-to-end test program (login_gui_signin_program), linked in place of
// login/gtk/network_setup.cpp: the web view reaches the test's local servers through a proxy under
// the real host names, and trusts the test's self-signed certificate for exactly the names it holds.
// Only this test-only program reads these variables; the shipped program has no code for them.
//   BRINDLEX_LOGIN_TEST_PROXY        proxy address, e.g. http://127.0.0.1:41234
//   BRINDLEX_LOGIN_TEST_CERTIFICATE  PEM file of the servers' certificate (no private key)
#include <cstdio>
#include <cstdlib>

#include "login/gtk/network_setup.h"

namespace login {
namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "login_gui_signin_program: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  std::_Exit(1);
}

}  // namespace

void setUpWebContextNetwork(WebKitWebContext* context, WebKitWebsiteDataManager* dataManager) {
  const char* proxy = std::getenv("BRINDLEX_LOGIN_TEST_PROXY");
  const char* certificatePath = std::getenv("BRINDLEX_LOGIN_TEST_CERTIFICATE");
  // Without both, the program would go to the real network: refuse instead.
  if (proxy == nullptr || *proxy == '\0') fail("BRINDLEX_LOGIN_TEST_PROXY is not set", nullptr);
  if (certificatePath == nullptr || *certificatePath == '\0')
    fail("BRINDLEX_LOGIN_TEST_CERTIFICATE is not set", nullptr);

  // The proxy is a setting of the network process, which the data manager owns; every request of
  // this web view, plain http or a CONNECT tunnel for https, goes to it.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(dataManager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);

  // Trust is granted per certificate and host name: verification stays on for everything else, so a
  // page served with any other certificate, or for a name outside the certificate, still fails.
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificatePath, &error);
  if (certificate == nullptr) fail("cannot read the test certificate", error ? error->message : nullptr);
  GPtrArray* dnsNames = g_tls_certificate_get_dns_names(certificate);
  if (dnsNames == nullptr || dnsNames->len == 0) fail("the test certificate names no host", nullptr);
  for (guint i = 0; i < dnsNames->len; ++i) {
    auto* name = static_cast<GBytes*>(g_ptr_array_index(dnsNames, i));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(name, &size));
    gchar* host = g_strndup(data, size);
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host);
    g_free(host);
  }
  g_ptr_array_unref(dnsNames);
  g_object_unref(certificate);
}

}  // namespace login
