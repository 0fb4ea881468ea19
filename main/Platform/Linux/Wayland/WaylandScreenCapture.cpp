// Screen capture on a Wayland desktop. The compositor lists the outputs; the pixels
// come through the desktop portal's ScreenCast session (kept for the object's
// lifetime, so that a second capture costs no new session), or, for stills where
// wlroots offers it, from screencopy (a second cast of a still screen gets no frame
// there). No portal leaves a window out of what it shows, and only sway tells its
// windows with their owners: capabilities() says so.

#include <cmath>
#include <cstdlib>
#include <set>

#include "Platform/Linux/Frames/CursorImage.h"
#include "Platform/Linux/Frames/FrameScaling.h"
#include "Platform/Linux/Process/RunningProcesses.h"
#include "Platform/Linux/Wayland/WaylandCasting.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kDisplayGoneMessage = "所选显示器已断开，请重新选择屏幕。";
constexpr const char* kNoFrameMessage = "暂时无法获取屏幕画面，请稍后再试。";
constexpr const char* kSharingEndedMessage = "屏幕共享已停止，无法完成屏幕捕捉。";
// The first frame of a restored session comes within a tenth of a second or two, on
// a busy machine within a few seconds.
constexpr double kFirstFrameSeconds = 5;
// A first frame not in by then was lost: the stream is connected again for another.
constexpr double kReconnectSeconds = 1.5;

Rect frameOf(const WaylandOutput& o) {
  return Rect{double(o.x), double(o.y), double(o.logicalWidth), double(o.logicalHeight)};
}

double scaleOf(const WaylandOutput& o) {
  return o.logicalWidth > 0 && o.pixelWidth > 0 ? double(o.pixelWidth) / double(o.logicalWidth) : 1.0;
}

class WaylandScreenCapture : public ScreenCapture {
 public:
  WaylandScreenCapture() : casting_(std::make_shared<WaylandCasting>()) {}

  CaptureCapabilities capabilities() override {
    return CaptureCapabilities{false, sway_.windows().has_value(), "wayland"};
  }

  bool preflightAccess() override { return casting_->granted(); }
  bool requestAccess() override { return casting_->request(); }

  ShareableContent shareableContent(bool, bool) override {
    ShareableContent out;
    bool first = true;
    for (const auto& o : casting_->outputs()) {
      out.displays.push_back(Display{waylandDisplayId(o.name), frameOf(o), o.name, scaleOf(o), first});
      first = false;
    }
    std::set<std::int32_t> known;
    if (auto windows = sway_.windows()) {
      for (const auto& w : *windows) {
        Window window{WindowId(w.id), std::nullopt};
        if (w.pid > 0) {
          window.owningApplication = Application{w.pid};
          if (known.insert(w.pid).second) out.applications.push_back(Application{w.pid});
        }
        out.windows.push_back(window);
      }
    }
    for (std::int32_t pid : runningProcesses())
      if (known.insert(pid).second) out.applications.push_back(Application{pid});
    return out;
  }

  ContentFilter makeFilter(const Display& display, const std::vector<Application>& apps,
                           const std::vector<Window>& windows) override {
    return ContentFilter{display, apps, windows, Rect{0, 0, display.frame.width, display.frame.height},
                         display.scale > 0 ? display.scale : 1.0};
  }

  Bitmap captureImage(const ContentFilter& filter, const StreamConfiguration& configuration) override {
    const Display& display = filter.display;
    std::optional<Bitmap> picture;
    bool offered = false;
    if (auto name = outputName(display.displayId)) {
      picture = casting_->still(*name, configuration.showsCursor, offered);
      if (offered && !picture) throw PlatformError(kWaylandErrorDomain, kWaylandDisplayGone, kDisplayGoneMessage);
    } else {
      throw PlatformError(kWaylandErrorDomain, kWaylandDisplayGone, kDisplayGoneMessage);
    }
    if (picture) {
      // The compositor drew the pointer in, where asked: nothing to draw here.
      const double scale = display.frame.width > 0 ? double(picture->width) / display.frame.width : 1.0;
      FrameScaler scaler;
      auto image = cropAndScale(std::move(*picture), scale, configuration.sourceRect, int(configuration.width),
                                int(configuration.height), scaler);
      if (!image) throw PlatformError(kWaylandErrorDomain, kWaylandDisplayGone, kDisplayGoneMessage);
      return std::move(*image);
    }
    SharedOutput shared = casting_->shared(display.displayId);
    auto latest = shared.frames->latest();
    if (!latest) latest = shared.frames->newer(0, kReconnectSeconds);
    if (!latest && !shared.frames->failed()) {
      shared.frames->reconnect();
      latest = shared.frames->newer(0, kFirstFrameSeconds - kReconnectSeconds);
    }
    if (casting_->ended(shared.session))
      throw PlatformError(kWaylandErrorDomain, kWaylandSharingEnded, kSharingEndedMessage);
    if (!latest) throw PlatformError(kWaylandErrorDomain, kWaylandNoFrame, kNoFrameMessage);
    std::shared_ptr<const Bitmap> frame = latest->pixels;
    std::shared_ptr<const CursorImage> cursor = configuration.showsCursor ? latest->cursor : nullptr;
    double scale = display.frame.width > 0 ? double(frame->width) / display.frame.width : 1.0;
    FrameScaler scaler;
    auto image = cropAndScale(*frame, scale, configuration.sourceRect, int(configuration.width),
                              int(configuration.height), scaler);
    if (!image) throw PlatformError(kWaylandErrorDomain, kWaylandDisplayGone, kDisplayGoneMessage);
    if (cursor) {
      const Rect source = configuration.sourceRect && !configuration.sourceRect->isEmpty()
                              ? *configuration.sourceRect
                              : Rect{0, 0, display.frame.width, display.frame.height};
      drawCursor(*cursor, Rect{source.x * scale, source.y * scale, source.width * scale, source.height * scale},
                 *image, PixelRect{0, 0, image->width, image->height});
    }
    return std::move(*image);
  }

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override {
    return makeWaylandCaptureStream(casting_, filter, configuration, std::move(delegate));
  }

  Rect displayBounds(DisplayId id) override {
    if (auto o = output(id)) return frameOf(*o);
    return Rect::null();
  }

  std::optional<DisplayMode> displayMode(DisplayId id) override {
    if (auto o = output(id)) return DisplayMode{o->logicalWidth, o->pixelWidth};
    return std::nullopt;
  }

  std::vector<WindowDescription> windowList(std::uint32_t) override {
    std::vector<WindowDescription> out;
    auto windows = sway_.windows();
    if (!windows) return out;
    for (const auto& w : *windows) {
      WindowDescription d;
      if (w.pid > 0) d.ownerPid = w.pid;
      d.number = w.id;
      d.layer = 0;
      d.alpha = 1.0;
      d.bounds = w.bounds;
      d.ownerName = w.appId;
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  std::optional<WaylandOutput> output(DisplayId id) {
    try {
      for (const auto& o : casting_->outputs())
        if (waylandDisplayId(o.name) == id) return o;
    } catch (const PlatformError&) {
    }
    return std::nullopt;
  }
  std::optional<std::string> outputName(DisplayId id) {
    if (auto o = output(id)) return o->name;
    return std::nullopt;
  }

  std::shared_ptr<WaylandCasting> casting_;
  // Kept for the worker's next request; the window listing asks from its own thread.
  SwayIpc sway_;
};

}  // namespace

std::shared_ptr<ScreenCapture> makeWaylandScreenCapture() { return std::make_shared<WaylandScreenCapture>(); }

}  // namespace clipvane::platform::linux_impl
