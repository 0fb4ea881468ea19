#pragma once
// Pixel rectangles: areas of the screen (global pixels) and of frames.
namespace clipvane::platform::linux_impl {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  // Empty rectangles touch nothing (window managers' helper windows report empty damage).
  bool intersects(const PixelRect& o) const {
    return !empty() && !o.empty() && x < o.x + o.width && o.x < x + width && y < o.y + o.height &&
           o.y < y + height;
  }
  bool contains(const PixelRect& o) const {
    return !o.empty() && o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height;
  }
  bool operator==(const PixelRect&) const = default;
};

}  // namespace clipvane::platform::linux_impl
