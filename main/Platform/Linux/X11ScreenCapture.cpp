// Screen capture on X11. Access only so far; content, filters, captures and the
// window list are filled in by the screenshot work.
#include <memory>

#include "Platform/Linux/X11Access.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {
namespace {

// Always throws; [[noreturn]] lets overrides that must return a value end with this call and no
// return statement.
[[noreturn]] void unavailable() {
  throw PlatformError("ClipvaneX11", 1, "屏幕捕捉在此版本中尚不可用。");
}

class X11ScreenCapture : public ScreenCapture {
 public:
  // Preflight and request run the same check, so a request adds no step of its own.
  bool preflightAccess() override { return x11CaptureAccess(); }
  bool requestAccess() override { return x11CaptureAccess(); }
  ShareableContent shareableContent(bool, bool) override { unavailable(); }
  ContentFilter makeFilter(const Display& display, const std::vector<Application>& apps,
                           const std::vector<Window>& windows) override {
    // The content rectangle is display-local: a 1920 by 1080 display whose frame starts at x =
    // 1920 still gets 0, 0, 1920, 1080.
    return ContentFilter{display, apps, windows, Rect{0, 0, display.frame.width, display.frame.height}, 1};
  }
  Bitmap captureImage(const ContentFilter&, const StreamConfiguration&) override { unavailable(); }
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter&, const StreamConfiguration&,
                                            std::weak_ptr<StreamDelegate>) override {
    unavailable();
  }
  // This query and the two below answer with an empty value instead of throwing, so callers must
  // handle a null rectangle, no mode and an empty list.
  Rect displayBounds(DisplayId) override { return Rect::null(); }
  std::optional<DisplayMode> displayMode(DisplayId) override { return std::nullopt; }
  std::vector<WindowDescription> windowList(std::uint32_t) override { return {}; }
};

}  // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace clipvane::platform::linux_impl
