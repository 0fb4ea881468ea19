#pragma once
// The pointer's picture as XFixes gives it, and drawing it into frames.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Geometry.h"
#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/Linux/Frames/CursorImage.h"
#include "Platform/Linux/X11/X11Pixels.h"

namespace clipvane::platform::linux_impl {

using X11CursorImage = CursorImage;

// A read of the cursor asked for and taken later, so that its answer travels while
// the caller does other work (a frame's pixels) instead of being waited for alone.
// An answer never taken is discarded.
class X11CursorRead {
 public:
  explicit X11CursorRead(X11Connection& x);
  ~X11CursorRead();
  X11CursorRead(const X11CursorRead&) = delete;
  X11CursorRead& operator=(const X11CursorRead&) = delete;
  // Waits for the answer the first time; empty when the server gave none.
  const std::optional<X11CursorImage>& take();

 private:
  X11Connection& x_;
  unsigned int sequence_;
  bool taken_ = false;
  std::optional<X11CursorImage> image_;
};

std::optional<X11CursorImage> readX11Cursor(X11Connection& x);

// Draws `cursor` as it shows over `source` (global pixels, fractional) into `dest` of
// `frame`, which shows that source scaled; nearest pixel, clipped to `dest`.
void drawX11Cursor(const X11CursorImage& cursor, const Rect& source, Bitmap& frame, const PixelRect& dest);

}  // namespace clipvane::platform::linux_impl
