#include "Platform/Linux/X11/X11Facts.h"

#include <cstdlib>
#include <string>

namespace clipvane::platform::linux_impl {

namespace {
constexpr std::string_view kDpiKey = "Xft.dpi:";
constexpr double kLowestDpi = 24, kHighestDpi = 960;
}  // namespace

double pointScaleOfResources(std::string_view resources) {
  std::size_t pos = 0;
  while (pos < resources.size()) {
    std::size_t end = resources.find('\n', pos);
    if (end == std::string_view::npos) end = resources.size();
    const std::string_view line = resources.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kDpiKey.size()) != kDpiKey) continue;
    const std::string value(line.substr(kDpiKey.size()));
    char* after = nullptr;
    const double dpi = std::strtod(value.c_str(), &after);
    if (after != value.c_str() && dpi >= kLowestDpi && dpi <= kHighestDpi) return dpi / 96.0;
  }
  return 1.0;
}

}  // namespace clipvane::platform::linux_impl
