#pragma once
// Facts of the X server worked out from its replies, once for the tool's connection
// and the addon's: pure functions over the bytes a reply holds, so that both read the
// desktop by the same rules and the rules are tested from recorded replies.
#include <xcb/randr.h>

#include <string_view>
#include <vector>

namespace clipvane::platform::linux_impl {

// Device pixels per desktop point: the resource database's "Xft.dpi" over 96, from
// the first line that names it; 1 when none does or the value is not a plausible
// resolution (24 to 960 dots per inch).
double pointScaleOfResources(std::string_view resources);

// One monitor of a RandR 1.5 monitor list, in pixels of the root window.
struct RandrMonitor {
  xcb_atom_t name = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

// The monitors of a GetMonitors reply in the server's order. Without a primary output
// the first monitor is the primary one, as toolkits take it.
std::vector<RandrMonitor> monitorsOfReply(const xcb_randr_get_monitors_reply_t& reply);

}  // namespace clipvane::platform::linux_impl
