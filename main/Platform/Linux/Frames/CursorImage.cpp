#include "Platform/Linux/Frames/CursorImage.h"

#include <algorithm>
#include <cmath>

namespace clipvane::platform::linux_impl {

void drawCursor(const CursorImage& cursor, const Rect& source, Bitmap& frame, const PixelRect& dest) {
  const int cw = cursor.area.width, ch = cursor.area.height;
  if (cw <= 0 || ch <= 0 || source.width <= 0 || source.height <= 0 ||
      cursor.argb.size() < std::size_t(cw) * std::size_t(ch))
    return;
  const double sx = dest.width / source.width, sy = dest.height / source.height;
  const int x0 = dest.x + int(std::floor((cursor.area.x - source.x) * sx));
  const int y0 = dest.y + int(std::floor((cursor.area.y - source.y) * sy));
  const int w = std::max(1, int(std::lround(cw * sx))), h = std::max(1, int(std::lround(ch * sy)));
  const int yEnd = std::min({y0 + h, dest.y + dest.height, frame.height});
  const int xEnd = std::min({x0 + w, dest.x + dest.width, frame.width});
  for (int y = std::max({y0, dest.y, 0}); y < yEnd; ++y) {
    const int cy = std::min(ch - 1, int((y - y0) / sy));
    std::uint8_t* row = frame.row(y);
    for (int x = std::max({x0, dest.x, 0}); x < xEnd; ++x) {
      const int cx = std::min(cw - 1, int((x - x0) / sx));
      const std::uint32_t p = cursor.argb[std::size_t(cy) * std::size_t(cw) + std::size_t(cx)];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + std::size_t(x) * 4;
      const std::uint32_t inv = 255 - a;
      d[0] = std::uint8_t(std::min<std::uint32_t>(255, (p & 0xff) + (d[0] * inv + 127) / 255));
      d[1] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 8) & 0xff) + (d[1] * inv + 127) / 255));
      d[2] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 16) & 0xff) + (d[2] * inv + 127) / 255));
      d[3] = 255;
    }
  }
}

}  // namespace clipvane::platform::linux_impl
