#include "Platform/Linux/Wayland/PortalGrant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kTokenKey = "restore_token=";
constexpr const char* kMarkerLine = "granted";

// Creates `path` and its missing parents for the user alone. The last one, ours, is
// made 0700 even when it was there before with looser rights.
bool makeFolder(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

std::string stateFolder(const char* xdgStateHome, const char* home) {
  // A relative value is invalid and to be ignored (the base-directory rules).
  if (xdgStateHome && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/clipvane";
  if (home && home[0] == '/') return std::string(home) + "/.local/state/clipvane";
  return {};
}

bool plausibleRestoreToken(const std::string& token) {
  if (token.empty() || token.size() > 512) return false;
  for (unsigned char c : token)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

PortalGrantStore PortalGrantStore::forUser() {
  return PortalGrantStore(stateFolder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")));
}

std::optional<PortalGrant> PortalGrantStore::load() const {
  if (folder_.empty()) return std::nullopt;
  std::ifstream in(path());
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line == kMarkerLine) return PortalGrant{{}, true};
    if (line.rfind(kTokenKey, 0) == 0) {
      std::string token = line.substr(std::string(kTokenKey).size());
      if (plausibleRestoreToken(token)) return PortalGrant{token, false};
    }
  }
  return std::nullopt;
}

bool PortalGrantStore::save(const PortalGrant& grant) const {
  if (!grant.marker && !plausibleRestoreToken(grant.restoreToken)) return false;
  if (!makeFolder(folder_)) return false;
  std::string temp = folder_ + "/.screencast.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return false;
  std::string text = grant.marker ? std::string(kMarkerLine) + "\n" : kTokenKey + grant.restoreToken + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path().c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void PortalGrantStore::clear() const {
  if (!folder_.empty()) ::unlink(path().c_str());
}

}  // namespace clipvane::platform::linux_impl
