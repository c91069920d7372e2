// Origins of the service, with their environment overrides.
#include "quolink/settings.h"

#include <cstdlib>

namespace quolink {
namespace {

std::string FromEnv(std::string_view name, std::string_view fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  std::string origin(value);
  // "http://127.0.0.1:8443/" and "http://127.0.0.1:8443" name the same origin; paths start with "/".
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

std::string AccountAPIBase() { return FromEnv(kAccountAPIBaseEnv, kDefaultAccountAPIBase); }
std::string RelayAPIBase() { return FromEnv(kRelayAPIBaseEnv, kDefaultRelayAPIBase); }

}  // namespace quolink
