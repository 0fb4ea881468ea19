// Screen capture on X11: access, shareable content (RandR monitors, client windows
// and their owners), filters, one-shot captures through the compositor, display
// geometry and the on-screen window list.
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "Platform/Linux/X11/X11Access.h"
#include "Platform/Linux/X11/X11CaptureStream.h"
#include "Platform/Linux/X11/X11Compositor.h"
#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kDomain = "ClipvaneX11";

Rect framePoints(const X11Monitor& m, double scale) {
  return Rect{m.x / scale, m.y / scale, m.width / scale, m.height / scale};
}

class X11ScreenCapture : public ScreenCapture {
 public:
  bool preflightAccess() override { return x11CaptureAccess(); }
  bool requestAccess() override { return x11CaptureAccess(); }

  ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override {
    std::lock_guard<std::mutex> lock(contentMutex_);
    X11Connection& x = content();
    ShareableContent out;
    double scale = x.scale();
    for (const auto& m : x.monitors())
      out.displays.push_back(Display{m.name, framePoints(m, scale), m.nameText, scale, m.primary});
    const xcb_atom_t type = x.atom("_NET_WM_WINDOW_TYPE"), desktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    for (const auto& t : x.topLevels()) {
      if (t.inputOnly || t.excludedByProperty || !(t.hasClient || t.pid)) continue;
      if (onScreenWindowsOnly && !t.viewable) continue;
      if (excludeDesktopWindows) {
        auto types = x.atoms(t.client, type);
        if (std::find(types.begin(), types.end(), desktop) != types.end()) continue;
      }
      Window w{t.client, std::nullopt};
      if (t.pid) {
        w.owningApplication = Application{*t.pid};
        bool known = std::any_of(out.applications.begin(), out.applications.end(),
                                 [&](const Application& a) { return a.processId == *t.pid; });
        if (!known) out.applications.push_back(Application{*t.pid});
      }
      out.windows.push_back(w);
    }
    return out;
  }

  ContentFilter makeFilter(const Display& display, const std::vector<Application>& apps,
                           const std::vector<Window>& windows) override {
    double scale = 1;
    {
      std::lock_guard<std::mutex> lock(contentMutex_);
      if (auto* x = contentIfOpen()) scale = x->scale();
    }
    return ContentFilter{display, apps, windows, Rect{0, 0, display.frame.width, display.frame.height}, scale};
  }

  Bitmap captureImage(const ContentFilter& filter, const StreamConfiguration& configuration) override {
    std::lock_guard<std::mutex> lock(compositorMutex_);
    if (!compositor_ || compositor_->broken()) {
      std::string why;
      compositor_ = X11Compositor::open(&why);
      if (!compositor_) throw PlatformError(kDomain, 2, "无法捕捉屏幕画面（" + why + "）。");
    }
    CompositorExclusion exclusion;
    for (const auto& a : filter.excludedApplications) exclusion.processIds.push_back(a.processId);
    for (const auto& w : filter.exceptedWindows) exclusion.exceptedWindows.push_back(w.windowId);
    compositor_->setExclusion(std::move(exclusion));
    // Windows that were covered when the capture connected repaint within moments
    // of their Expose; give them that long where what they paint would show.
    compositor_->settle(1.0);
    auto image = compositor_->render(filter.display.displayId, configuration.sourceRect,
                                     int(configuration.width), int(configuration.height), configuration.showsCursor);
    if (!image) {
      if (compositor_->broken()) throw PlatformError(kDomain, 3, "与 X 显示服务器的连接已断开。");
      throw PlatformError(kDomain, 4, "所选显示器已断开，请重新选择屏幕。");
    }
    return std::move(*image);
  }

  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override {
    return makeX11CaptureStream(filter, configuration, std::move(delegate), makeCompositorPainter);
  }

  Rect displayBounds(DisplayId id) override {
    std::lock_guard<std::mutex> lock(contentMutex_);
    X11Connection* x = contentOrNull();
    if (!x) return Rect::null();
    double scale = x->scale();
    for (const auto& m : x->monitors())
      if (m.name == id) return framePoints(m, scale);
    return Rect::null();
  }

  std::optional<DisplayMode> displayMode(DisplayId id) override {
    std::lock_guard<std::mutex> lock(contentMutex_);
    X11Connection* x = contentOrNull();
    if (!x) return std::nullopt;
    double scale = x->scale();
    for (const auto& m : x->monitors())
      if (m.name == id) return DisplayMode{std::int64_t(std::lround(m.width / scale)), m.width};
    return std::nullopt;
  }

  std::vector<WindowDescription> windowList(std::uint32_t options) override {
    std::lock_guard<std::mutex> lock(contentMutex_);
    X11Connection* xp = contentOrNull();
    if (!xp) return {};
    X11Connection& x = *xp;
    xcb_connection_t* c = x.get();
    const double scale = x.scale();
    auto tops = x.topLevels();

    // Front to back: the window manager's stacking of clients (override-redirect
    // windows, which it does not manage, in front of them), else the root's children.
    std::vector<const X11TopLevel*> order;
    if (auto stacking = x.clientStacking()) {
      for (auto it = tops.rbegin(); it != tops.rend(); ++it)
        if (it->overrideRedirect) order.push_back(&*it);
      for (auto it = stacking->rbegin(); it != stacking->rend(); ++it)
        for (const auto& t : tops)
          if (t.client == *it && !t.overrideRedirect) order.push_back(&t);
    } else {
      for (auto it = tops.rbegin(); it != tops.rend(); ++it) order.push_back(&*it);
    }

    const xcb_atom_t typeAtom = x.atom("_NET_WM_WINDOW_TYPE"), stateAtom = x.atom("_NET_WM_STATE"),
                     above = x.atom("_NET_WM_STATE_ABOVE"), dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK"),
                     notification = x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                     desktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"), opacity = x.atom("_NET_WM_WINDOW_OPACITY"),
                     extents = x.atom("_NET_FRAME_EXTENTS");
    const bool onScreenOnly = options & kWindowListOnScreenOnly;
    const bool noDesktop = options & kWindowListExcludeDesktopElements;

    std::vector<WindowDescription> out;
    for (const X11TopLevel* t : order) {
      if (t->inputOnly || t->excludedByProperty || !(t->hasClient || t->pid)) continue;
      if (onScreenOnly && !t->viewable) continue;
      auto types = x.atoms(t->client, typeAtom);
      auto has = [](const std::vector<xcb_atom_t>& v, xcb_atom_t a) { return std::find(v.begin(), v.end(), a) != v.end(); };
      if (noDesktop && has(types, desktop)) continue;
      WindowDescription d;
      if (t->pid) d.ownerPid = *t->pid;
      d.number = t->client;
      auto states = x.atoms(t->client, stateAtom);
      std::int64_t layer = 0;
      if (t->overrideRedirect) layer = 101;
      else if (has(types, notification)) layer = 25;
      else if (has(types, dock)) layer = 20;
      else if (has(states, above)) layer = 3;
      d.layer = layer;
      auto o = x.cardinals(t->client, opacity, XCB_ATOM_CARDINAL);
      if (o.empty()) o = x.cardinals(t->topLevel, opacity, XCB_ATOM_CARDINAL);
      d.alpha = o.empty() ? 1.0 : double(o[0]) / double(0xFFFFFFFFu);

      // The outer frame: the client's rectangle plus the frame extents.
      XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, t->client), nullptr));
      XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, t->client, x.root(), 0, 0), nullptr));
      if (g && at) {
        double left = 0, right = 0, top = 0, bottom = 0;
        auto e = x.cardinals(t->client, extents, XCB_ATOM_CARDINAL);
        if (e.size() >= 4) left = e[0], right = e[1], top = e[2], bottom = e[3];
        d.bounds = Rect{(at->dst_x - left) / scale, (at->dst_y - top) / scale, (g->width + left + right) / scale,
                        (g->height + top + bottom) / scale};
      }
      std::string wmClass = x.text(t->client, XCB_ATOM_WM_CLASS);
      std::size_t nul = wmClass.find('\0');
      if (nul != std::string::npos) {
        std::string cls = wmClass.substr(nul + 1);
        if (!cls.empty() && cls.back() == '\0') cls.pop_back();
        d.ownerName = cls;
      }
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  X11Connection& content() {
    if (X11Connection* x = contentOrNull()) return *x;
    throw PlatformError(kDomain, 1, "无法连接 X 显示服务器。");
  }
  X11Connection* contentOrNull() {
    if (!content_ || content_->broken()) content_ = X11Connection::open();
    return content_.get();
  }
  X11Connection* contentIfOpen() { return contentOrNull(); }

  std::mutex contentMutex_;  // the content connection and its caches
  std::shared_ptr<X11Connection> content_;
  std::mutex compositorMutex_;
  std::unique_ptr<X11Compositor> compositor_;
};

}  // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace clipvane::platform::linux_impl
