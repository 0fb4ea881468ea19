#pragma once
// A screencopy buffer as the compositor filled it (in the output's own orientation,
// perhaps bottom-up) turned into the picture the desktop shows.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "Platform/Bitmap.h"

namespace clipvane::platform::linux_impl {

struct ScreencopyBuffer {
  std::uint32_t format = 0;  // wl_shm format
  int width = 0, height = 0;
  std::size_t stride = 0;
  bool yInverted = false;
  std::int32_t transform = 0;  // the output's wl_output transform
  const std::uint8_t* data = nullptr;
};

// BGRA, every pixel opaque; nullopt for a format other than [AX]RGB8888 / [AX]BGR8888.
std::optional<Bitmap> screencopyPicture(const ScreencopyBuffer& buffer);

// Where the buffer's bytes are the picture as they stand (B, G, R and a byte that is
// padding, top row first, the output not turned): the picture's size, rows and layout,
// its fourth bytes marked as padding, without pixels, for it to borrow the buffer's.
std::optional<Bitmap> screencopyLayout(const ScreencopyBuffer& buffer);

// Whether the transform turns the output a quarter: its picture is then as wide as the
// mode is high.
bool transformSwapsAxes(std::int32_t transform);

}  // namespace clipvane::platform::linux_impl
