#include "Platform/Linux/Files/ShippedData.h"

#include <unistd.h>

#include <climits>

namespace clipvane::platform::linux_impl {

std::filesystem::path shippedDataFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // Unknown: a relative path, under which the data is reported missing.
  if (n <= 0) return {};
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
}

std::filesystem::path shippedDataPath(const std::string& part) { return shippedDataFolder() / part; }

}  // namespace clipvane::platform::linux_impl
