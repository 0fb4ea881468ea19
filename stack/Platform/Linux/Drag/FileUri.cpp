/*
 * Converts between absolute paths and file URIs byte by byte, so that a name in any encoding
 * survives the round trip. Decoding splits the URI into host and path and yields nothing, not a
 * partial path, when a piece does not fit.
 */
#include "stack/Platform/Linux/Drag/FileUri.h"

#include <unistd.h>

#include <climits>

namespace clipvane::stack::linux_impl {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string thisHost() {
  // Zero-filled and offered one byte short, so a truncated name still ends in NUL.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string fileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that the shift below gives 0..15 for bytes above 127 too: 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::optional<std::string> localPathOfFileUri(std::string uri) {
  while (!uri.empty() && (uri.back() == '\r' || uri.back() == '\n' || uri.back() == '\0')) uri.pop_back();
  if (uri.rfind("file:", 0) != 0) return std::nullopt;
  std::string rest = uri.substr(5);
  std::string host;
  if (rest.rfind("//", 0) == 0) {
    const std::size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return std::nullopt;
    host = rest.substr(2, slash - 2);
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  if (!host.empty() && host != "localhost" && host != thisHost()) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      path += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    path += c;
  }
  // C calls would end the path at the NUL and open another file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace clipvane::stack::linux_impl
