#pragma once
// Composition of the desktop without chosen windows, for pictures, movies and scroll
// frames.
//
// The contents of every top-level window come from Composite (its named pixmap) and
// are painted bottom to top over the root background, skipping excluded windows, so
// that what lay beneath an excluded window shows, as the desktop would look without
// it. When no compositing manager runs, the compositor redirects the top-level windows
// itself (automatically, so the screen stays as it is) from the first composition that
// needs it for as long as it is connected; until then, and whenever nothing to leave
// out lies across the area, the screen is read directly (MIT-SHM).
//
// Validity: a newly redirected window's pixmap holds, where the window was covered,
// the pixels of whatever covered it, until its client repaints there. Such parts are
// tracked per window with Damage and show the root background until painted, so no
// pixel of an excluded window ever reaches a result.
//
// Which windows are left out is decided on every composition from the window
// tracker, which knows each window's owners before its first pixel is composed; a
// window whose owners are not known is left out too.
//
// One compositor per user; it is not thread-safe (call it from one queue).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Error.h"
#include "Platform/Geometry.h"
#include "Platform/ScreenCapture.h"
#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/Linux/X11/X11Pixels.h"
#include "Platform/Linux/X11/X11WindowTracker.h"

namespace clipvane::platform::linux_impl {

struct CompositorExclusion {
  std::vector<std::int32_t> processIds;        // every window of these owners is left out...
  std::vector<std::uint32_t> exceptedWindows;  // ...except these client windows
};

// Error domain and codes of compositors that cannot start.
inline constexpr std::int64_t kX11NoDisplay = 1;
inline constexpr std::int64_t kX11CannotCompose = 2;
inline constexpr std::int64_t kX11ConnectionLost = 3;
inline constexpr const char* kX11NoDisplayMessage = "无法连接 X 显示服务器。";
inline constexpr const char* kX11ConnectionLostMessage = "与 X 显示服务器的连接已断开。";

struct CompositorDisplay {
  std::uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // pixels, global
  double scale = 1;                         // pixels per point
};

// Is the top-level left out: excluded by property, owned by an excluded process and
// not excepted, or of owners not known?
bool leftOut(const X11TopLevel& window, const CompositorExclusion& exclusion);
// Does a mapped window that is left out lie across `area` (global pixels; empty: anywhere)?
bool leavesOut(const std::vector<X11TopLevel>& windows, const CompositorExclusion& exclusion,
               const std::optional<PixelRect>& area);

class X11Compositor {
 public:
  // On `desktop`'s connection (which it then redirects), or on a connection of its
  // own. Throws PlatformError when there is no display, it does not answer, or it
  // lacks Composite 0.2, Render, XFixes 2 or Damage.
  static std::unique_ptr<X11Compositor> open(std::shared_ptr<X11Desktop> desktop);
  static std::unique_ptr<X11Compositor> open();
  ~X11Compositor();

  void setExclusion(CompositorExclusion exclusion);
  // The filter's exclusion, then up to a second for the windows that redirection
  // finds covered to repaint where left-out windows are (longer on a busy machine;
  // it returns as soon as nothing left out is pending).
  void prepare(const ContentFilter& filter);

  // The monitor with identifier `id`, read afresh; empty when it is gone.
  std::optional<CompositorDisplay> display(std::uint32_t id);

  // Renders the display-local rectangle `source` (points; empty = the whole display)
  // of display `id` at `width` x `height` pixels into a BGRA, opaque bitmap (its
  // fourth bytes padding where it is memory shared with the server), with the
  // pointer drawn when `cursor`. Empty when the display is gone or the
  // connection broke.
  std::optional<Bitmap> render(std::uint32_t id, const std::optional<Rect>& source, int width, int height,
                               bool cursor);
  // The same without the pointer, into the rectangle (x, y, width, height) of `into`
  // (BGRA), for callers that keep their own buffers (capture streams). False where
  // render would give nothing.
  bool renderInto(std::uint32_t id, const std::optional<Rect>& source, Bitmap& into, int x, int y, int width,
                  int height);

  // A buffer for renderInto at width x height (BGRA) that the screen can be read
  // into without a copy where the server shares memory with us.
  Bitmap frameBuffer(int width, int height);

  // Waits up to `seconds` for windows to repaint the parts of theirs that are not yet
  // valid and would show where excluded windows are. Returns at once when none.
  void settle(double seconds);

  // True when the area of the display (as for render) changed since the last call:
  // windows painted, moved, appeared or went, or (with `cursor`) the pointer moved or
  // changed shape. Reads the pending events without blocking.
  bool takeChanges(std::uint32_t id, const std::optional<Rect>& source, bool cursor);

  // Blocks up to `seconds` until the X server sends something (damage, window
  // changes); false on time-out.
  bool waitForEvents(double seconds);

  // True when a window that setExclusion leaves out (or one whose owners are not
  // known) lies, mapped, across the display-local rectangle `source` of display `id`.
  bool leavesOutAnything(std::uint32_t id, const std::optional<Rect>& source);

  // True once windows draw off screen: a compositing manager runs, or this
  // compositor redirected them.
  bool windowsDrawOffScreen() const;
  bool broken() const;
  X11Connection& connection() { return *x_; }

  struct State;  // the implementation's own

 private:
  explicit X11Compositor(std::shared_ptr<X11Desktop> desktop);
  // Composes `source` at width x height into `into` at (ox, oy); `area` receives the
  // global pixels read.
  bool compose(std::uint32_t id, const std::optional<Rect>& source, Bitmap& into, int ox, int oy, int width,
               int height, PixelRect& area);
  void paintBackground(std::uint32_t target, const PixelRect& src);
  void paintRootRemainder(std::uint32_t target, const PixelRect& src, const std::vector<X11TopLevel>& tops);
  void paintWindow(std::uint32_t target, const PixelRect& src, const X11TopLevel& t);
  bool scaleInto(const PixelRect& src, Bitmap& into, int ox, int oy, int width, int height);
  bool readDirectly(const PixelRect& src, Bitmap& into, int ox, int oy);
  bool composeInto(const PixelRect& src, Bitmap& into, int ox, int oy);
  void redirect();
  void onEvent(const xcb_generic_event_t* e);
  void onConfigure(const xcb_configure_notify_event_t& e);
  void applyDamage();
  std::shared_ptr<X11Desktop> desktop_;
  std::shared_ptr<X11Connection> x_;
  std::unique_ptr<State> s_;
};

}  // namespace clipvane::platform::linux_impl
