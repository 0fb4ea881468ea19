#pragma once
// What every capture does with a delivered frame: decide whether it is a usable
// complete screen frame, and copy its pixels out of the stream's buffer pool into a
// picture of its own (holding the pool's buffer would starve the stream).
#include <memory>
#include <optional>

#include "Platform/ScreenCapture.h"

namespace clipvane {

// A valid screen sample whose first attachment says "complete". Anything else
// (no attachments, no status, idle, blank, ...) is not a picture.
bool isCompleteScreenFrame(const platform::SampleBuffer& buffer, platform::StreamOutputType type);

// The frame's whole extent as a tightly packed opaque-or-not BGRA picture in sRGB
// (frames are sRGB already). Empty when the buffer holds no readable pixels.
std::optional<platform::Bitmap> renderFrame(const platform::PixelBuffer& pixels);

}  // namespace clipvane
