#pragma once
// The pointer's picture as a desktop hands it over, and drawing it into frames.
#include <cstdint>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Geometry.h"
#include "Platform/Linux/Frames/PixelRect.h"

namespace clipvane::platform::linux_impl {

struct CursorImage {
  PixelRect area;  // the image's place, in the pixels of the picture it shows over
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;  // premultiplied
  // Same place and shape.
  bool sameAs(const CursorImage& o) const { return area == o.area && serial == o.serial; }
};

// Draws `cursor` as it shows over `source` (pixels of the picture it was placed in,
// fractional) into `dest` of `frame`, which shows that source scaled; nearest pixel,
// clipped to `dest`.
void drawCursor(const CursorImage& cursor, const Rect& source, Bitmap& frame, const PixelRect& dest);

}  // namespace clipvane::platform::linux_impl
