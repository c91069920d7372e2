// The default session path by platform, and its private folder.
#include "cli/session_path.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cli {

base::Result<std::string> DefaultSessionPath(const char* home, const char* xdgDataHome) {
  const bool haveHome = home != nullptr && *home != '\0';
#if defined(__APPLE__)
  (void)xdgDataHome;
  if (!haveHome) return base::Fail(base::Error::New("HOME is not set; name the session file with --session"));
  return (std::filesystem::path(home) / "Library/Application Support/Brindlex/rcs_session.json").string();
#else
  // The XDG rule: a relative value is invalid and ignored.
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/') {
    return (std::filesystem::path(xdgDataHome) / "brindlex" / "rcs_session.json").string();
  }
  if (!haveHome) return base::Fail(base::Error::New("HOME is not set; name the session file with --session"));
  return (std::filesystem::path(home) / ".local/share/brindlex/rcs_session.json").string();
#endif
}

base::Status EnsurePrivateFolder(const std::string& sessionPath) {
  std::filesystem::path dir = std::filesystem::path(sessionPath).parent_path();
  if (dir.empty()) return base::Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::Ok();
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::New(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno))));
  }
  // mkdir's mode passes through the umask; the folder must be private whatever the umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::New(fmt::format("cannot protect {}: {}", dir.string(), std::strerror(errno))));
  }
  return base::Ok();
}

}  // namespace cli
