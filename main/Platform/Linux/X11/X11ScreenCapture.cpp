// Screen capture on X11: access, shareable content (RandR monitors, client windows
// and their owners), filters, one-shot captures, display geometry and the on-screen
// window list, all from one connection and its window tracker.
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/Linux/Process/RunningProcesses.h"
#include "Platform/Linux/X11/X11Access.h"
#include "Platform/Linux/X11/X11CaptureStream.h"
#include "Platform/Linux/X11/X11Compositor.h"
#include "Platform/Linux/X11/X11WindowTracker.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kDomain = kX11ErrorDomain;

Rect framePoints(const X11Monitor& m, double scale) {
  return Rect{m.x / scale, m.y / scale, m.width / scale, m.height / scale};
}

bool has(const std::vector<xcb_atom_t>& v, xcb_atom_t a) { return std::find(v.begin(), v.end(), a) != v.end(); }

class X11ScreenCapture : public ScreenCapture {
 public:
  bool preflightAccess() override { return x11CaptureAccess(); }
  bool requestAccess() override { return x11CaptureAccess(); }

  ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override {
    std::lock_guard<std::mutex> lock(mutex_);
    X11Desktop& d = desktop();
    X11Connection& x = d.x();
    ShareableContent out;
    double scale = x.scale();
    for (const auto& m : x.monitors())
      out.displays.push_back(Display{m.name, framePoints(m, scale), m.nameText, scale, m.primary});
    const xcb_atom_t desktopType = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    std::set<std::int32_t> known;
    for (const auto& t : d.tracker().windows()) {
      if (t.inputOnly || t.excludedByProperty || !(t.hasClient || t.pid)) continue;
      if (onScreenWindowsOnly && !t.viewable) continue;
      if (excludeDesktopWindows && has(t.types, desktopType)) continue;
      Window w{t.client, std::nullopt};
      if (t.pid) {
        w.owningApplication = Application{*t.pid};
        if (known.insert(*t.pid).second) out.applications.push_back(Application{*t.pid});
      }
      out.windows.push_back(w);
    }
    for (std::int32_t pid : runningProcesses())
      if (known.insert(pid).second) out.applications.push_back(Application{pid});
    if (x.broken()) throw PlatformError(kDomain, kX11ConnectionLost, kX11ConnectionLostMessage);
    return out;
  }

  ContentFilter makeFilter(const Display& display, const std::vector<Application>& apps,
                           const std::vector<Window>& windows) override {
    double scale = 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (X11Desktop* d = desktopOrNull()) scale = d->x().scale();
    }
    return ContentFilter{display, apps, windows, Rect{0, 0, display.frame.width, display.frame.height}, scale};
  }

  Bitmap captureImage(const ContentFilter& filter, const StreamConfiguration& configuration) override {
    std::lock_guard<std::mutex> lock(mutex_);
    desktop();
    // Cheap until something is to be left out: it redirects windows only then.
    if (!compositor_) compositor_ = X11Compositor::open(desktop_);
    compositor_->prepare(filter);
    auto image = compositor_->render(filter.display.displayId, configuration.sourceRect,
                                     int(configuration.width), int(configuration.height), configuration.showsCursor);
    if (!image) {
      if (compositor_->broken()) throw PlatformError(kDomain, kX11ConnectionLost, kX11ConnectionLostMessage);
      throw PlatformError(kDomain, 4, "所选显示器已断开，请重新选择屏幕。");
    }
    return std::move(*image);
  }

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override {
    return makeX11CaptureStream(filter, configuration, std::move(delegate), makeCompositorPainter);
  }

  Rect displayBounds(DisplayId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    X11Desktop* d = desktopOrNull();
    if (!d) return Rect::null();
    double scale = d->x().scale();
    for (const auto& m : d->x().monitors())
      if (m.name == id) return framePoints(m, scale);
    return Rect::null();
  }

  std::optional<DisplayMode> displayMode(DisplayId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    X11Desktop* d = desktopOrNull();
    if (!d) return std::nullopt;
    double scale = d->x().scale();
    for (const auto& m : d->x().monitors())
      if (m.name == id) return DisplayMode{std::int64_t(std::lround(m.width / scale)), m.width};
    return std::nullopt;
  }

  std::vector<WindowDescription> windowList(std::uint32_t options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    X11Desktop* dp = desktopOrNull();
    if (!dp) return {};
    X11Connection& x = dp->x();
    const double scale = x.scale();
    const auto& tops = dp->tracker().windows();
    const xcb_atom_t above = x.atom("_NET_WM_STATE_ABOVE"), dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK"),
                     notification = x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                     desktopType = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
                     fullscreen = x.atom("_NET_WM_STATE_FULLSCREEN");
    const bool onScreenOnly = options & kWindowListOnScreenOnly;
    const bool noDesktop = options & kWindowListExcludeDesktopElements;

    std::vector<WindowDescription> out;
    for (const X11TopLevel* t : frontToBack(x, tops)) {
      if (t->inputOnly || t->excludedByProperty || !(t->hasClient || t->pid)) continue;
      if (onScreenOnly && !t->viewable) continue;
      if (noDesktop && has(t->types, desktopType)) continue;
      WindowDescription d;
      if (t->pid) d.ownerPid = *t->pid;
      d.number = t->client;
      std::int64_t layer = 0;
      // A full-screen window that bypasses the window manager (as picture viewers do
      // without one) is an application's window, not a menu.
      if (t->overrideRedirect && !has(t->states, fullscreen)) layer = 101;
      else if (has(t->types, notification)) layer = 25;
      else if (has(t->types, dock)) layer = 20;
      else if (has(t->states, above)) layer = 3;
      d.layer = layer;
      d.alpha = t->opacity ? double(*t->opacity) / double(0xFFFFFFFFu) : 1.0;
      // The outer frame: the client's rectangle plus the frame extents.
      const double left = t->extents[0], right = t->extents[1], top = t->extents[2], bottom = t->extents[3];
      d.bounds = Rect{(t->x + t->clientX - left) / scale, (t->y + t->clientY - top) / scale,
                      (t->clientWidth + left + right) / scale, (t->clientHeight + top + bottom) / scale};
      d.ownerName = t->wmClass;
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  // Front to back: the window manager's stacking of clients (override-redirect
  // windows, which it does not manage, in front of them), else the root's children.
  std::vector<const X11TopLevel*> frontToBack(X11Connection& x, const std::vector<X11TopLevel>& tops) {
    std::vector<const X11TopLevel*> order;
    auto stacking = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (stacking.empty()) {
      for (auto it = tops.rbegin(); it != tops.rend(); ++it) order.push_back(&*it);
      return order;
    }
    for (auto it = tops.rbegin(); it != tops.rend(); ++it)
      if (it->overrideRedirect) order.push_back(&*it);
    std::set<const X11TopLevel*> listed(order.begin(), order.end());
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
      for (const auto& t : tops)
        if (t.client == *it && listed.insert(&t).second) order.push_back(&t);
    // Windows the window manager does not list (it ignores some, or has not managed
    // them yet), in the root's order behind its own.
    for (auto it = tops.rbegin(); it != tops.rend(); ++it)
      if (listed.insert(&*it).second) order.push_back(&*it);
    return order;
  }

  X11Desktop& desktop() {
    if (X11Desktop* d = desktopOrNull()) return *d;
    throw PlatformError(kDomain, kX11NoDisplay, kX11NoDisplayMessage);
  }
  X11Desktop* desktopOrNull() {
    if (!desktop_ || desktop_->broken()) {
      compositor_.reset();
      desktop_ = X11Desktop::open();
    }
    return desktop_.get();
  }

  std::mutex mutex_;  // the connection and what lives on it
  std::shared_ptr<X11Desktop> desktop_;
  std::unique_ptr<X11Compositor> compositor_;
};

}  // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace clipvane::platform::linux_impl
