/*
 * Takes one picture of a display, writes it as a PNG and reports it in a single event together
 * with the windows visible on that display. The display is resolved to a capture filter first;
 * then the window listing runs on a background queue while the calling thread captures and writes.
 * Both meet again at the end, where the event is sent only if the file was written. Failures of
 * the capture or the file reach the caller as exceptions, those of the listing do not.
 */
#include "Capture/Screenshot.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include "Capture/OutputFolder.h"
#include "Capture/ShareableDisplay.h"
#include "Capture/StreamScreenshot.h"
#include "Platform/PngWriter.h"
#include "Protocol/Errors.h"

namespace clipvane {
namespace {

using platform::Rect;

// The range is checked before the cast, because a wrapped value could pass for another process:
// 4294967297 would become 1.
std::optional<std::int32_t> asInt32(const std::optional<std::int64_t>& v) {
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> asUInt32(const std::optional<std::int64_t>& v) {
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Turns a computed size into a usable pixel count of 1 to 1000000000: 2.5 gives 3 and 0.4 gives 1.
// The negated test also sends NaN to 1, and the cap comes before the cast, which is undefined for
// a double too large for the integer.
std::int64_t pixelCount(double v) {
  double r = std::round(v);  // halves away from zero
  if (!(r >= 1)) return 1;
  if (r > 1e9) return 1000000000;
  return static_cast<std::int64_t>(r);
}

}  // namespace

// Lists windows in the order the platform gives them, with bounds cut to the display. Entries
// without a usable owner or number are skipped, and so are this process's own windows. The time
// reported covers the platform query and the filtering.
WindowListing listVisibleWindows(platform::Platform& platform, std::uint32_t displayId, std::int32_t excludePid,
                                 const std::set<std::uint32_t>& including) {
  auto& clock = platform.dispatcher->clock();
  const double ts = clock.now();
  WindowListing result;
  const Rect d = platform.screen->displayBounds(displayId);
  const std::int32_t self = ownProcessId();
  const auto windows = platform.screen->windowList(platform::kWindowListOnScreenOnly |
                                                   platform::kWindowListExcludeDesktopElements);
  for (const auto& w : windows) {
    auto p = asInt32(w.ownerPid);
    auto n = asUInt32(w.number);
    if (!p || !n) continue;
    if (*p == self) continue;
    // Windows of the excluded process are dropped unless their number is in the set. Those kept
    // may also lie on a layer other than 0, but must still pass the alpha and size tests.
    const bool keptHostWindow = *p == excludePid && including.count(*n);
    if (*p == excludePid && !keptHostWindow) continue;
    if (!(w.layer && *w.layer == 0) && !keptHostWindow) continue;
    if (!(w.alpha && *w.alpha > 0)) continue;
    // Two size tests: the whole window must be at least 24 by 24, then its part on this display at
    // least 3 by 3. A window 800 wide with 2 showing at the edge is left out.
    if (!w.bounds || w.bounds->isNull() || w.bounds->width < 24 || w.bounds->height < 24) continue;
    Rect v = w.bounds->intersection(d);
    if (v.isNull() || v.width < 3 || v.height < 3) continue;
    // Positions are relative to the display's corner: on a display starting at x 1920, a window at
    // 2000 is reported at 80.
    result.windows.push_back(Json{{"id", *n},
                                  {"bounds", Json{{"x", v.minX() - d.minX()},
                                                  {"y", v.minY() - d.minY()},
                                                  {"width", v.width},
                                                  {"height", v.height}}}});
  }
  result.milliseconds = (clock.now() - ts) * 1000.0;
  return result;
}

void screenshot(platform::Platform& platform, std::uint32_t displayId, const std::string& outputPath,
                std::int32_t excludePid, const std::set<std::uint32_t>& including, bool forceStream,
                const EventSink& sink) {
  auto& dispatcher = *platform.dispatcher;
  auto& clock = dispatcher.clock();
  const double t0 = clock.now();
  ShareableDisplay resolved = shareableDisplay(platform, displayId, excludePid, including);
  const double t1 = clock.now();

  const auto& filter = resolved.filter;
  platform::StreamConfiguration configuration;
  // Size in points times the scale gives pixels: 1440 points at scale 2 are 2880.
  configuration.width = pixelCount(filter.contentRect.width * filter.pointPixelScale);
  configuration.height = pixelCount(filter.contentRect.height * filter.pointPixelScale);
  configuration.showsCursor = false;
  configuration.capturesAudio = false;
  configuration.pixelFormat = platform::kPixelFormatBGRA;
  configuration.colorSpaceName = platform::kColorSpaceSRGB;

  // The window listing runs beside the capture and the file writing.
  auto listing = std::make_shared<platform::Continuation<WindowListing>>();
  {
    platform::Platform* p = &platform;  // awaited below on every path, so it outlives the work
    // The task gets its own copy of the set, since the parameter is only a reference to the
    // caller's.
    std::set<std::uint32_t> kept = including;
    dispatcher.global([p, listing, displayId, excludePid, kept] {
      WindowListing result;
      try {
        result = listVisibleWindows(*p, displayId, excludePid, kept);
      } catch (...) {
        // A listing that fails lists nothing; the picture still counts.
      }
      // Reached after a failed listing too; without it the waits below would never end.
      listing->resume(std::move(result));
    });
  }

  platform::Bitmap image;
  double t2 = 0, t3 = 0, t4 = 0;
  try {
    t2 = clock.now();
    if (forceStream) {
      configuration.queueDepth = 1;
      configuration.minimumFrameInterval = platform::FrameInterval{1, 30};
      image = StreamScreenshot::make(platform.dispatcher, platform.screen)->capture(filter, configuration);
    } else {
      image = platform.screen->captureImage(filter, configuration);
    }
    t3 = clock.now();
    // The folder is made only after the capture succeeded, so a failed capture leaves no new
    // folder. Its time counts towards encodeWriteMs.
    createOutputFolder(outputPath);
    if (!platform.png) throw CaptureFailure(kCannotCreateScreenshotFile);
    switch (platform.png->write(outputPath, image)) {
      case platform::PngWriteStatus::Written: break;
      case platform::PngWriteStatus::CannotCreate: throw CaptureFailure(kCannotCreateScreenshotFile);
      case platform::PngWriteStatus::CannotFinalize: throw CaptureFailure(kCannotSaveScreenshot);
    }
    t4 = clock.now();
  } catch (...) {
    // The background task still uses the platform through a plain pointer, so it must finish
    // before the exception leaves this function.
    listing->await(dispatcher);
    throw;
  }
  // The listing overlaps the capture and the writing, so windowsMs is not a further share of the
  // total and the timings do not add up to it.
  WindowListing windows = listing->await(dispatcher);
  sink(Event{{"type", "screenshot"},
             {"path", outputPath},
             {"width", image.width},
             {"height", image.height},
             {"windows", windows.windows},
             {"timings", Json{{"contentMs", (t1 - t0) * 1000.0},
                              {"windowsMs", windows.milliseconds},
                              {"captureMs", (t3 - t2) * 1000.0},
                              {"encodeWriteMs", (t4 - t3) * 1000.0}}}});
}

}  // namespace clipvane
