#include "Platform/Linux/Process/RunningProcesses.h"

#include <dirent.h>

#include <cstdlib>

namespace clipvane::platform::linux_impl {

std::vector<std::int32_t> runningProcesses() {
  std::vector<std::int32_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) out.push_back(std::int32_t(pid));
  }
  closedir(dir);
  return out;
}

}  // namespace clipvane::platform::linux_impl
