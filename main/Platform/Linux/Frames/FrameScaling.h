#pragma once
// Cropping and scaling of captured pictures, the same for every desktop: a source
// rectangle in points of a display becomes pixels of the display's picture, and those
// pixels are scaled to the size a capture asks for.
#include <optional>

#include "Platform/Bitmap.h"
#include "Platform/Geometry.h"
#include "Platform/Linux/Frames/PixelRect.h"

struct SwsContext;

namespace clipvane::platform::linux_impl {

// The pixels of `source` (points, local to a display whose picture has its top-left
// at `origin` and `scale` pixels per point); none or empty = the whole `display`
// rectangle. Empty when the source rounds to nothing.
std::optional<PixelRect> sourcePixels(const PixelRect& display, double scale, const std::optional<Rect>& source);

// Scales BGRA pictures: area averaging when shrinking, bilinear when growing, as one
// reusable context for pictures of the same sizes.
class FrameScaler {
 public:
  FrameScaler() = default;
  ~FrameScaler();
  FrameScaler(const FrameScaler&) = delete;
  FrameScaler& operator=(const FrameScaler&) = delete;

  // `src` of `from` into the rectangle (ox, oy, width, height) of `into`. False when
  // the scaler could not be made.
  bool scale(const Bitmap& from, const PixelRect& src, Bitmap& into, int ox, int oy, int width, int height);

 private:
  SwsContext* sws_ = nullptr;
};

// Where the configured source lands in a frame of the configured size: the whole
// frame, or with scales-to-fit the largest centred rectangle of the source's aspect.
PixelRect streamDestination(const Rect& source, int width, int height, bool scalesToFit);

// `source` (points, local to the display; none = all of it) of `picture`, a picture
// of a whole display at `scale` pixels per point, cropped and scaled into `dest` of
// `into` and made opaque there. False when the source lies outside the picture.
bool cropAndScaleInto(const Bitmap& picture, double scale, const std::optional<Rect>& source, Bitmap& into,
                      const PixelRect& dest, FrameScaler& scaler);

// `source` (as for sourcePixels) of a picture of a whole display, at width x height
// (0: the source's own pixel size), as a new opaque BGRA bitmap. Empty when the source
// lies outside the picture.
std::optional<Bitmap> cropAndScale(const Bitmap& display, double scale, const std::optional<Rect>& source, int width,
                                   int height, FrameScaler& scaler);
// The same of a picture no one else needs: where the source is all of it at its own
// size, the picture itself (its bytes not copied, padding bytes left marked as such).
std::optional<Bitmap> cropAndScale(Bitmap&& display, double scale, const std::optional<Rect>& source, int width,
                                   int height, FrameScaler& scaler);

}  // namespace clipvane::platform::linux_impl
