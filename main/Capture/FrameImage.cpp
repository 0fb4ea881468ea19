#include "Capture/FrameImage.h"

#include <cstring>

namespace clipvane {

using namespace platform;

bool isCompleteScreenFrame(const SampleBuffer& buffer, StreamOutputType type) {
  if (type != StreamOutputType::Screen || !buffer.valid) return false;
  if (!buffer.attachments || buffer.attachments->empty()) return false;
  const auto& status = buffer.attachments->front().status;
  return status && *status == static_cast<std::int64_t>(FrameStatus::Complete);
}

std::optional<Bitmap> renderFrame(const PixelBuffer& pixels) {
  if (!pixels) return std::nullopt;
  const Bitmap& source = *pixels;
  if (source.width <= 0 || source.height <= 0) return std::nullopt;
  const std::size_t rowBytes = static_cast<std::size_t>(source.width) * 4;
  if (source.bytesPerRow < rowBytes) return std::nullopt;
  if (source.pixels.size() < source.bytesPerRow * static_cast<std::size_t>(source.height - 1) + rowBytes)
    return std::nullopt;
  Bitmap image = Bitmap::make(source.width, source.height, source.layout, source.premultiplied);
  if (source.bytesPerRow == rowBytes) {
    std::memcpy(image.pixels.data(), source.pixels.data(), rowBytes * static_cast<std::size_t>(source.height));
  } else {
    for (int y = 0; y < source.height; ++y) std::memcpy(image.row(y), source.row(y), rowBytes);
  }
  if (source.alphaIgnored) {
    // The frame's fourth bytes are padding: the picture is opaque.
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) p[i] = 0xff;
  }
  return image;
}

}  // namespace clipvane
