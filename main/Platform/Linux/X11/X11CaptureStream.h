#pragma once
// Capture streams on X11. Each running stream has its own thread and its own X
// connection: it watches the captured area (Damage on the root, and on every top-level
// once windows draw off screen; structure changes, the cursor, the display's monitor),
// and on a fixed grid of the minimum frame interval delivers either a freshly painted
// "complete" frame or an "idle" one. The pixels come from a painter (the compositor
// that leaves the filter's excluded windows out, on a second connection), made on the
// stream's thread at start.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Linux/Frames/BufferPool.h"
#include "Platform/Linux/Frames/FrameScaling.h"
#include "Platform/Linux/Frames/StreamThread.h"
#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/Linux/X11/X11Cursor.h"

#include "Platform/Linux/X11/X11Pixels.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {

class StreamPainter {
 public:
  virtual ~StreamPainter() = default;
  // Paints `source` (points, local to the filter's display) scaled into `dest` of
  // `into` (BGRA, opaque). False when the desktop could not be read.
  virtual bool paint(const Rect& source, Bitmap& into, const PixelRect& dest) = 0;
  // A buffer for frames of width x height that paint fills (BGRA, opaque).
  virtual Bitmap makeFrameBuffer(int width, int height) { return Bitmap::make(width, height, PixelLayout::BGRA, true); }
  // True when windows draw into pixmaps of their own rather than onto the screen
  // (redirected), so that drawing shows in frames before it reaches the screen.
  virtual bool windowsDrawOffScreen() const { return true; }
  // Called on every tick without a new frame, so that the painter can read what its
  // own connection was sent meanwhile.
  virtual void idle() {}
  // The connection the painter reads through, if it has one of its own. The stream
  // empties its damage there just before a paint: the server orders requests of one
  // connection only, and damage emptied after the read began would lose what was
  // drawn in between.
  virtual X11Connection* readsThrough() { return nullptr; }
};

// Called on the stream's thread when it starts; throws PlatformError when it cannot.
using StreamPainterFactory = std::function<std::unique_ptr<StreamPainter>(const ContentFilter& filter)>;

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate,
                                                    StreamPainterFactory painter);

// The painter of shipped streams: the compositor, with the filter's exclusion.
std::unique_ptr<StreamPainter> makeCompositorPainter(const ContentFilter& filter);

// Error domain and codes of streams that stop by themselves.
inline constexpr std::int64_t kX11StreamConnectionLost = 1;
inline constexpr std::int64_t kX11StreamDisplayGone = 2;
inline constexpr std::int64_t kX11StreamCannotStart = 3;

// How long a pointer moved by a warp (a program placing it, which no event tells)
// may show in its old place in frames.
inline constexpr double kX11PointerWarpCheckSeconds = 0.25;

class X11CaptureStream : public ThreadedCaptureStream {
 public:
  X11CaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                   std::weak_ptr<StreamDelegate> delegate, StreamPainterFactory painter);

 private:
  // ---- the stream's thread ------------------------------------------------------

  std::optional<ErrorInfo> setUp() override;

  void tearDown() override;

  // Damage on a window reports what is drawn into it and its children, whether it
  // is shown on screen or redirected off screen (what lies under an excluded window
  // still counts: the compositor shows it).
  void watch(xcb_window_t window);

  bool readMonitor();

  // The captured area in global pixels, generously rounded.
  PixelRect area() const;

  bool touchesArea(int x, int y, int w, int h) const { return area().intersects(PixelRect{x, y, w, h}); }

  void handle(xcb_generic_event_t* event);

  void drawCursor(Bitmap& frame, const X11CursorImage& cursor) const;

  bool cursorTouchesArea(const X11CursorImage& c) const { return area().intersects(c.area); }

  std::optional<ErrorInfo> loop() override;

  void followOffScreenDrawing();
  void settleUncertainDamage();
  void rearmUnchanged();
  void rearm(X11Connection* through = nullptr);

  // True when a new picture was painted.
  bool deliverFrame(bool changed, X11CursorRead* cursor, double time);

  // Calls for a frame when the cursor `read` differs from the one drawn last where
  // it shows.
  void noticeCursorChange(const std::optional<X11CursorImage>& read);

  // Asks the server to tell when the pointer moves or changes its picture.
  void followCursor();

  // True when the cursor must be read at this tick.
  bool cursorReadDue(double tick) const;

  void clearOutside(Bitmap& frame) const;

  // Fixed at creation.
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const StreamPainterFactory painterFactory_;

  // The stream's thread only.
  std::shared_ptr<X11Connection> x_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint8_t damageEvent_ = 0, randrEvent_ = 0;
  bool haveRandr_ = false;
  std::map<xcb_window_t, xcb_damage_damage_t> damages_;
  std::set<xcb_window_t> topLevels_;
  bool windowDamage_ = false;  // top-levels have Damage of their own
  std::vector<xcb_atom_t> backgroundAtoms_;
  std::set<xcb_damage_damage_t> notified_;                // to re-arm
  std::map<xcb_damage_damage_t, PixelRect> uncertain_;     // drawn somewhere in this extent
  bool dirty_ = false;
  bool monitorCheckDue_ = false;
  PixelRect monitor_;
  std::optional<X11CursorImage> cursor_;       // read last
  std::optional<X11CursorImage> drawnCursor_;  // in the last frame
  // With motion and picture changes told as events, the cursor is read only after
  // one, or when a warp (which no event tells) may have moved it.
  bool cursorEvents_ = false;
  bool cursorStale_ = true;
  double lastCursorRead_ = 0;
  std::uint8_t xinputOpcode_ = 0, fixesEvent_ = 0;
  std::unique_ptr<StreamPainter> painter_;
  Rect source_;
  double scale_ = 1;
  int width_ = 1, height_ = 1;
  PixelRect destination_;
  std::shared_ptr<BufferPool> pool_;
  double interval_ = 1.0 / 60.0;
};


}  // namespace clipvane::platform::linux_impl
