#include "Platform/Linux/Wayland/WaylandPixels.h"

#include <wayland-client-protocol.h>

#include <cstring>

namespace clipvane::platform::linux_impl {

bool transformSwapsAxes(std::int32_t transform) {
  return transform == WL_OUTPUT_TRANSFORM_90 || transform == WL_OUTPUT_TRANSFORM_270 ||
         transform == WL_OUTPUT_TRANSFORM_FLIPPED_90 || transform == WL_OUTPUT_TRANSFORM_FLIPPED_270;
}

std::optional<Bitmap> screencopyLayout(const ScreencopyBuffer& f) {
  // wl_shm formats are little-endian: [AX]RGB8888 lies in memory as B, G, R, A/X.
  if (f.format != WL_SHM_FORMAT_XRGB8888 && f.format != WL_SHM_FORMAT_ARGB8888) return std::nullopt;
  if (f.transform != WL_OUTPUT_TRANSFORM_NORMAL || f.yInverted) return std::nullopt;
  if (f.width <= 0 || f.height <= 0 || f.stride < static_cast<std::size_t>(f.width) * 4) return std::nullopt;
  Bitmap b;
  b.width = f.width;
  b.height = f.height;
  b.bytesPerRow = f.stride;
  b.layout = PixelLayout::BGRA;
  b.premultiplied = true;
  // An output's alpha means nothing: what the desktop shows is opaque.
  b.alphaIgnored = true;
  return b;
}

std::optional<Bitmap> screencopyPicture(const ScreencopyBuffer& f) {
  bool swapRB;
  switch (f.format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
      swapRB = false;
      break;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      swapRB = true;
      break;
    default:
      return std::nullopt;
  }
  const int bw = f.width, bh = f.height;
  if (bw <= 0 || bh <= 0 || !f.data || f.stride < static_cast<std::size_t>(bw) * 4) return std::nullopt;
  const std::int32_t t = f.transform;
  const bool swap = transformSwapsAxes(t);
  const int w = swap ? bh : bw, h = swap ? bw : bh;
  Bitmap out = Bitmap::make(w, h, PixelLayout::BGRA, true);
  const int r = swapRB ? 0 : 2, b = swapRB ? 2 : 0;
  // The buffer's row `y`, counting from the top of what the output shows.
  auto bufferRow = [&](int y) { return f.data + static_cast<std::size_t>(f.yInverted ? bh - 1 - y : y) * f.stride; };

  if (t == WL_OUTPUT_TRANSFORM_NORMAL) {
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* in = bufferRow(y);
      std::uint8_t* o = out.row(y);
      if (!swapRB) {
        std::memcpy(o, in, static_cast<std::size_t>(w) * 4);
        for (int x = 0; x < w; ++x) o[4 * x + 3] = 255;
      } else {
        for (int x = 0; x < w; ++x, in += 4, o += 4) {
          o[0] = in[b];
          o[1] = in[1];
          o[2] = in[r];
          o[3] = 255;
        }
      }
    }
    return out;
  }
  // The transform says how the compositor turned the desktop to fit the output (90:
  // a quarter turn counter-clockwise); reading undoes it. Where the picture's (x, y)
  // lies in the buffer:
  for (int y = 0; y < h; ++y) {
    std::uint8_t* o = out.row(y);
    for (int x = 0; x < w; ++x, o += 4) {
      int sx, sy;
      switch (t) {
        case WL_OUTPUT_TRANSFORM_90: sx = bw - 1 - y; sy = x; break;
        case WL_OUTPUT_TRANSFORM_180: sx = bw - 1 - x; sy = bh - 1 - y; break;
        case WL_OUTPUT_TRANSFORM_270: sx = y; sy = bh - 1 - x; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED: sx = bw - 1 - x; sy = y; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED_90: sx = y; sy = x; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED_180: sx = x; sy = bh - 1 - y; break;
        case WL_OUTPUT_TRANSFORM_FLIPPED_270: sx = bw - 1 - y; sy = bh - 1 - x; break;
        default: sx = x; sy = y; break;
      }
      const std::uint8_t* in = bufferRow(sy) + static_cast<std::size_t>(sx) * 4;
      o[0] = in[b];
      o[1] = in[1];
      o[2] = in[r];
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace clipvane::platform::linux_impl
