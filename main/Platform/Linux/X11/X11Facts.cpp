#include "Platform/Linux/X11/X11Facts.h"

#include <algorithm>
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

std::vector<RandrMonitor> monitorsOfReply(const xcb_randr_get_monitors_reply_t& reply) {
  std::vector<RandrMonitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(&reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    monitors.push_back(
        RandrMonitor{it.data->name, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
  }
  if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](const RandrMonitor& m) { return m.primary; }))
    monitors.front().primary = true;
  return monitors;
}

}  // namespace clipvane::platform::linux_impl
