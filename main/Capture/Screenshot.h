#pragma once
// One picture of a whole display at its full pixel size, written as PNG, reported
// with the windows visible on that display and where the time went.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Platform/Platform.h"
#include "Protocol/Events.h"

namespace clipvane {

inline constexpr const char* kCannotCreateScreenshotFile = "无法创建截图文件，请检查保存位置。";
inline constexpr const char* kCannotSaveScreenshot = "截图保存失败。";

struct WindowListing {
  Json windows = Json::array();
  double milliseconds = 0;
};

// The visible windows of a display, front to back, each with the part of it on the
// display relative to the display's top-left corner (points).
WindowListing listVisibleWindows(platform::Platform& platform, std::uint32_t displayId, std::int32_t excludePid,
                                 const std::set<std::uint32_t>& including);

// Writes the picture and emits the "screenshot" event through `sink`; throws on any
// failure, after the window listing has ended.
void screenshot(platform::Platform& platform, std::uint32_t displayId, const std::string& outputPath,
                std::int32_t excludePid, const std::set<std::uint32_t>& including, bool forceStream,
                const EventSink& sink);

}  // namespace clipvane
