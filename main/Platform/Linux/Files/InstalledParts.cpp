#include "Platform/Linux/Files/InstalledParts.h"

#include <unistd.h>

#include <climits>

#include "Platform/Error.h"
#include "Protocol/Errors.h"

namespace clipvane::platform::linux_impl {

namespace fs = std::filesystem;

fs::path toolFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
}

bool runsFromBundle() {
  // By the layout alone, so that a bundle missing a whole folder still looks for it
  // where it belongs and names what is missing.
  return toolFolder().filename() == "bin";
}

fs::path modulePath(const std::string& name) {
  const fs::path tool = toolFolder();
  if (runsFromBundle()) return tool.parent_path() / "lib" / name;
  return tool / name;
}

fs::path dataFolder(const std::string& name) {
  const fs::path tool = toolFolder();
  if (runsFromBundle()) return tool.parent_path() / "share" / "clipvane" / name;
  return tool / name;
}

void throwMissingPart(const std::string& part) {
  throw PlatformError(kInstallationErrorDomain, 1, missingPartMessage(part));
}

std::string missingPartOfLoadError(const std::string& loaderMessage, const std::string& module) {
  // The loader names the file first: "NAME: cannot open shared object file: No such
  // file or directory" for one that is not there, "NAME: file too short" or the like for
  // one it cannot read; NAME as it looked the file up.
  const auto at = loaderMessage.find(": ");
  if (at == std::string::npos || at == 0) return module;
  const std::string name = fs::path(loaderMessage.substr(0, at)).filename().string();
  return name.find(".so") == std::string::npos ? module : name;
}

}  // namespace clipvane::platform::linux_impl
