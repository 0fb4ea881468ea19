#pragma once
// Capture streams on X11. Each running stream has its own thread and its own X
// connection: it watches the captured area (Damage on the root and on every top-level
// window, structure changes, the cursor, the display's monitor), and on a fixed grid
// of the minimum frame interval delivers either a freshly painted "complete" frame or
// an "idle" one. The pixels come from a painter (the compositor that leaves the
// filter's excluded windows out), made on the stream's thread at start.
#include <functional>
#include <memory>

#include "Platform/Linux/X11/X11Pixels.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {

class StreamPainter {
 public:
  virtual ~StreamPainter() = default;
  // Paints `source` (points, local to the filter's display) scaled into `dest` of
  // `into` (BGRA, opaque). False when the desktop could not be read.
  virtual bool paint(const Rect& source, Bitmap& into, const PixelRect& dest) = 0;
  // Called on every tick without a new frame, so that the painter can read what its
  // own connection was sent meanwhile.
  virtual void idle() {}
};

// Called on the stream's thread when it starts; throws PlatformError when it cannot.
using StreamPainterFactory = std::function<std::unique_ptr<StreamPainter>(const ContentFilter& filter)>;

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate,
                                                    StreamPainterFactory painter);

// The painter of shipped streams: the compositor, with the filter's exclusion.
std::unique_ptr<StreamPainter> makeCompositorPainter(const ContentFilter& filter);

// Where the configured source lands in a frame of the configured size: the whole
// frame, or with scales-to-fit the largest centred rectangle of the source's aspect.
PixelRect streamDestination(const Rect& source, int width, int height, bool scalesToFit);

// Error domain and codes of streams that stop by themselves.
inline constexpr const char* kX11StreamErrorDomain = "ClipvaneX11Stream";
inline constexpr std::int64_t kX11StreamConnectionLost = 1;
inline constexpr std::int64_t kX11StreamDisplayGone = 2;
inline constexpr std::int64_t kX11StreamCannotStart = 3;

}  // namespace clipvane::platform::linux_impl
