#pragma once
// A read-only view of 8-bit straight sRGB pixels that live elsewhere (a decoder's
// buffer, say): RGB or RGBA in that byte order, rows `bytesPerRow` apart. Whoever
// hands one out says how long the bytes stay valid.
#include <cstddef>
#include <cstdint>

namespace clipvane::platform {

struct PixelRows {
  const std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  int channels = 0;  // 3: RGB, opaque; 4: RGBA with straight alpha

  const std::uint8_t* row(int y) const { return data + bytesPerRow * static_cast<std::size_t>(y); }
};

}  // namespace clipvane::platform
