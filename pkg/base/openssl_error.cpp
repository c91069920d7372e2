// OpenSSL's error queue read into an error.
#include "base/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace base {

// Pops one queued code and renders it into a fixed buffer, which cuts off longer text.
Error OpenSSLFailure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  std::string reason = "unknown OpenSSL error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  // Drops later entries too, so they cannot be reported for another call.
  ERR_clear_error();
  std::string message(what);
  message.append(": ").append(reason);
  return Error::New(std::move(message));
}

}  // namespace base
