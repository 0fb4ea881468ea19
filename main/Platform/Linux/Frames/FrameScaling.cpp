#include "Platform/Linux/Frames/FrameScaling.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace clipvane::platform::linux_impl {

std::optional<PixelRect> sourcePixels(const PixelRect& d, double scale, const std::optional<Rect>& source) {
  if (!source || source->isEmpty()) return d;
  long x0 = std::lround(source->minX() * scale), y0 = std::lround(source->minY() * scale);
  long x1 = std::lround(source->maxX() * scale), y1 = std::lround(source->maxY() * scale);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelRect{d.x + int(x0), d.y + int(y0), int(x1 - x0), int(y1 - y0)};
}

FrameScaler::~FrameScaler() {
  if (sws_) sws_freeContext(sws_);
}

bool FrameScaler::scale(const Bitmap& from, const PixelRect& src, Bitmap& into, int ox, int oy, int width,
                        int height) {
  sws_ = sws_getCachedContext(sws_, src.width, src.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                              (width < src.width || height < src.height) ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr,
                              nullptr);
  if (!sws_) return false;
  const std::uint8_t* srcData[1] = {from.row(src.y) + std::size_t(src.x) * 4};
  int srcStride[1] = {int(from.bytesPerRow)};
  std::uint8_t* dstData[1] = {into.row(oy) + std::size_t(ox) * 4};
  int dstStride[1] = {int(into.bytesPerRow)};
  sws_scale(sws_, srcData, srcStride, 0, src.height, dstData, dstStride);
  return true;
}

PixelRect streamDestination(const Rect& source, int width, int height, bool scalesToFit) {
  if (!scalesToFit || source.width <= 0 || source.height <= 0) return PixelRect{0, 0, width, height};
  double fit = std::min(double(width) / source.width, double(height) / source.height);
  int w = std::clamp(int(std::lround(source.width * fit)), 1, width);
  int h = std::clamp(int(std::lround(source.height * fit)), 1, height);
  return PixelRect{(width - w) / 2, (height - h) / 2, w, h};
}

namespace {

// The pixels of `source` in a picture of `width` x `height`: cut to it where rounding
// of points reaches past an edge; empty when nothing of it lies inside.
std::optional<PixelRect> pixelsInside(int width, int height, double scale, const std::optional<Rect>& source) {
  const PixelRect whole{0, 0, width, height};
  auto src = sourcePixels(whole, scale, source);
  if (!src || !whole.intersects(*src)) return std::nullopt;
  int x0 = std::max(src->x, 0), y0 = std::max(src->y, 0);
  int x1 = std::min(src->x + src->width, width), y1 = std::min(src->y + src->height, height);
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

bool cropAndScaleInto(const Bitmap& picture, double scale, const std::optional<Rect>& source, Bitmap& into,
                      const PixelRect& dest, FrameScaler& scaler) {
  auto src = pixelsInside(picture.width, picture.height, scale, source);
  if (!src || dest.empty() || dest.x < 0 || dest.y < 0 || dest.x + dest.width > into.width ||
      dest.y + dest.height > into.height)
    return false;
  if (dest.width == src->width && dest.height == src->height) {
    for (int y = 0; y < dest.height; ++y)
      std::memcpy(into.row(dest.y + y) + std::size_t(dest.x) * 4, picture.row(src->y + y) + std::size_t(src->x) * 4,
                  std::size_t(dest.width) * 4);
  } else if (!scaler.scale(picture, *src, into, dest.x, dest.y, dest.width, dest.height)) {
    return false;
  }
  // Opaque: the padding byte of BGRx frames becomes alpha.
  for (int y = 0; y < dest.height; ++y) {
    std::uint8_t* row = into.row(dest.y + y) + std::size_t(dest.x) * 4;
    for (int x = 0; x < dest.width; ++x) row[std::size_t(x) * 4 + 3] = 255;
  }
  return true;
}

std::optional<Bitmap> cropAndScale(const Bitmap& picture, double scale, const std::optional<Rect>& source, int width,
                                   int height, FrameScaler& scaler) {
  auto src = pixelsInside(picture.width, picture.height, scale, source);
  if (!src) return std::nullopt;
  if (width <= 0 || height <= 0) {
    width = src->width;
    height = src->height;
  }
  Bitmap out = Bitmap::make(width, height, PixelLayout::BGRA, true);
  if (!cropAndScaleInto(picture, scale, source, out, PixelRect{0, 0, width, height}, scaler)) return std::nullopt;
  return out;
}

std::optional<Bitmap> cropAndScale(Bitmap&& picture, double scale, const std::optional<Rect>& source, int width,
                                   int height, FrameScaler& scaler) {
  auto src = pixelsInside(picture.width, picture.height, scale, source);
  if (!src) return std::nullopt;
  const bool whole = src->x == 0 && src->y == 0 && src->width == picture.width && src->height == picture.height;
  const bool ownSize = (width <= 0 && height <= 0) || (width == picture.width && height == picture.height);
  if (whole && ownSize && picture.layout == PixelLayout::BGRA) return std::move(picture);
  return cropAndScale(static_cast<const Bitmap&>(picture), scale, source, width, height, scaler);
}

}  // namespace clipvane::platform::linux_impl
