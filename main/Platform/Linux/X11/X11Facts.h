#pragma once
// Facts of the X server worked out from its replies, once for the tool's connection
// and the addon's: pure functions over the bytes a reply holds, so that both read the
// desktop by the same rules and the rules are tested from recorded replies.
#include <string_view>

namespace clipvane::platform::linux_impl {

// Device pixels per desktop point: the resource database's "Xft.dpi" over 96, from
// the first line that names it; 1 when none does or the value is not a plausible
// resolution (24 to 960 dots per inch).
double pointScaleOfResources(std::string_view resources);

}  // namespace clipvane::platform::linux_impl
