/*
 * Turns away an oversized picture on its header's word, before decoding, then holds the decoded
 * size to the same limit.
 */
#include "Platform/ImageIO.h"

namespace clipvane::platform {

std::shared_ptr<Image> decodeWithin(const ImageSource& source, std::int64_t maxPixels) {
  const auto header = source.properties();
  if (!header || !header->pixelWidth || !header->pixelHeight) return nullptr;
  const std::int64_t width = *header->pixelWidth, height = *header->pixelHeight;
  // Dividing keeps width × height from overflowing; testing height first rules out division by
  // zero.
  if (width < 1 || height < 1 || width > maxPixels / height) return nullptr;
  auto image = source.image();
  if (!image || static_cast<std::int64_t>(image->width()) * image->height() > maxPixels) return nullptr;
  return image;
}

}  // namespace clipvane::platform
