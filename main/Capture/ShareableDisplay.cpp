/*
 * Turns a display number into the display record and a filter for it. Once permission is
 * confirmed, a single content query supplies the display, the applications to leave out and the
 * windows to keep, so all three come from the same answer.
 */
#include "Capture/ShareableDisplay.h"

#include <unistd.h>

#include "Protocol/Errors.h"

namespace clipvane {

std::int32_t ownProcessId() { return static_cast<std::int32_t>(getpid()); }

ShareableDisplay shareableDisplay(platform::Platform& platform, std::uint32_t displayId, std::int32_t excluding,
                                  const std::set<std::uint32_t>& including) {
  auto& screen = platform.screen;
  if (!screen || !screen->preflightAccess()) throw ScreenPermissionRequired();
  platform::ShareableContent content = screen->shareableContent(false, false);

  // Points into content, which lives until the return statement has copied the display.
  const platform::Display* display = nullptr;
  for (const auto& d : content.displays) {
    if (d.displayId == displayId) {
      display = &d;
      break;
    }
  }
  if (!display) throw CaptureFailure(kDisplayGoneMessage);

  const std::int32_t self = ownProcessId();
  std::vector<platform::Application> excluded;
  for (const auto& a : content.applications)
    if (a.processId == excluding || a.processId == self) excluded.push_back(a);

  std::vector<platform::Window> excepted;
  for (const auto& w : content.windows) {
    if (!including.count(w.windowId)) continue;
    // A listed window without an owner, or owned by a process other than the excluded one, is
    // skipped.
    if (w.owningApplication && w.owningApplication->processId == excluding) excepted.push_back(w);
  }
  platform::ContentFilter filter = screen->makeFilter(*display, excluded, excepted);
  return ShareableDisplay{*display, filter};
}

}  // namespace clipvane
