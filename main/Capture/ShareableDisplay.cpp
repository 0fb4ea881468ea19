#include "Capture/ShareableDisplay.h"

#include <unistd.h>

#include "Protocol/Errors.h"

namespace clipvane {

std::int32_t ownProcessId() { return static_cast<std::int32_t>(getpid()); }

namespace {

// Where a desktop shows only its composited outputs, a capture cannot leave the host's
// windows out: it may go ahead only when the host has nothing there to leave out
// (no such process, or, where windows are listed with their owners, none of its
// windows over the captured area). Never a picture that shows what was to be hidden.
void requireExclusion(platform::ScreenCapture& screen, const platform::ShareableContent& content,
                      const platform::Display& display, std::int32_t excluding, std::optional<platform::Rect> area) {
  if (excluding <= 0 || excluding == ownProcessId()) return;
  const platform::CaptureCapabilities capabilities = screen.capabilities();
  if (capabilities.excludesWindows) return;
  bool running = false;
  for (const auto& a : content.applications) running = running || a.processId == excluding;
  if (!running) return;
  if (!capabilities.listsWindows) throw windowExclusionUnsupported();
  platform::Rect captured = area ? *area : platform::Rect{0, 0, display.frame.width, display.frame.height};
  captured = platform::Rect{captured.x + display.frame.x, captured.y + display.frame.y, captured.width,
                            captured.height};
  for (const auto& w : screen.windowList(platform::kWindowListOnScreenOnly)) {
    if (!w.ownerPid || *w.ownerPid != excluding || !w.bounds) continue;
    if (!w.bounds->intersection(captured).isEmpty()) throw windowExclusionUnsupported();
  }
}

}  // namespace

ShareableDisplay shareableDisplay(platform::Platform& platform, std::uint32_t displayId, std::int32_t excluding,
                                  const std::set<std::uint32_t>& including, std::optional<platform::Rect> area) {
  auto& screen = platform.screen;
  if (!screen || !screen->preflightAccess()) throw screenPermissionRequired();
  platform::ShareableContent content = screen->shareableContent(false, false);

  const platform::Display* display = nullptr;
  for (const auto& d : content.displays) {
    if (d.displayId == displayId) {
      display = &d;
      break;
    }
  }
  if (!display) throw CaptureFailure(kDisplayGoneMessage);
  requireExclusion(*screen, content, *display, excluding, area);

  const std::int32_t self = ownProcessId();
  std::vector<platform::Application> excluded;
  for (const auto& a : content.applications)
    if (a.processId == excluding || a.processId == self) excluded.push_back(a);

  std::vector<platform::Window> excepted;
  for (const auto& w : content.windows) {
    if (!including.count(w.windowId)) continue;
    if (w.owningApplication && w.owningApplication->processId == excluding) excepted.push_back(w);
  }
  platform::ContentFilter filter = screen->makeFilter(*display, excluded, excepted);
  return ShareableDisplay{*display, filter};
}

}  // namespace clipvane
