#pragma once
// Resolving a display and the content filter of a capture: the host's windows and the
// tool's own are left out, except the host windows it asks to keep.
#include <cstdint>
#include <optional>
#include <set>

#include "Platform/Platform.h"

namespace clipvane {

struct ShareableDisplay {
  platform::Display display;
  platform::ContentFilter filter;
};

inline constexpr const char* kDisplayGoneMessage = "所选显示器已断开，请重新选择屏幕。";

// The identifier of this process (always left out of captures).
std::int32_t ownProcessId();

// Throws ScreenPermissionRequired before asking for any content, the platform's error
// unchanged, CaptureFailure kDisplayGoneMessage, or WindowExclusionUnsupported when the
// desktop cannot leave `excluding`'s windows out and they may lie in `area` (points,
// display-local; none = the whole display).
ShareableDisplay shareableDisplay(platform::Platform& platform, std::uint32_t displayId, std::int32_t excluding,
                                  const std::set<std::uint32_t>& including,
                                  std::optional<platform::Rect> area = std::nullopt);

}  // namespace clipvane
