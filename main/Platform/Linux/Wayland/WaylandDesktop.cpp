#include "Platform/Linux/Wayland/WaylandDesktop.h"

namespace clipvane::platform::linux_impl {

std::uint32_t waylandDisplayId(const std::string& outputName) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : outputName) {
    h ^= c;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

std::unique_ptr<WaylandDesktop> WaylandDesktop::open() { return nullptr; }

std::optional<std::vector<SwayWindow>> swayWindows() { return std::nullopt; }

}  // namespace clipvane::platform::linux_impl
