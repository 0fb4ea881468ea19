#pragma once
// An 8-bit, four-channel picture in memory. Captured frames are BGRA; the picture
// tools work on premultiplied RGBA in sRGB.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace clipvane::platform {

enum class PixelLayout { BGRA, RGBA };

struct Bitmap {
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  PixelLayout layout = PixelLayout::RGBA;
  bool premultiplied = true;
  std::vector<std::uint8_t> pixels;

  static Bitmap make(int width, int height, PixelLayout layout, bool premultiplied = true) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.layout = layout;
    b.premultiplied = premultiplied;
    b.bytesPerRow = static_cast<std::size_t>(width) * 4;
    b.pixels.assign(b.bytesPerRow * static_cast<std::size_t>(height), 0);
    return b;
  }
  std::uint8_t* row(int y) { return pixels.data() + bytesPerRow * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const {
    return pixels.data() + bytesPerRow * static_cast<std::size_t>(y);
  }
};

}  // namespace clipvane::platform
