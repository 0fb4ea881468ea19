#pragma once
// Foreground subjects of a picture: a label per pixel naming the subject instance it
// belongs to, and the picture with everything outside chosen instances made
// transparent.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Bitmap.h"

namespace clipvane::platform {

struct ForegroundInstanceMask {
  int width = 0;
  int height = 0;
  // width × height labels, row by row from the top: 0 is background, 1 … N are the
  // instances.
  std::vector<std::uint16_t> labels;
  std::vector<int> allInstances;  // the labels that occur, ascending
};

class ForegroundMasker {
 public:
  virtual ~ForegroundMasker() = default;
  // Whether subject masks can be made on this system at all.
  virtual bool available() const = 0;
  // The instances found in `picture` (premultiplied RGBA); empty when the detector
  // produced no observation. Throws PlatformError when detection cannot run.
  virtual std::optional<ForegroundInstanceMask> detect(const Bitmap& picture) = 0;
  // `picture` at full size with every pixel outside `instances` fully transparent.
  // Throws PlatformError when the image cannot be made.
  virtual Bitmap maskedImage(const ForegroundInstanceMask& mask, const std::vector<int>& instances,
                             const Bitmap& picture) = 0;
};

}  // namespace clipvane::platform
