#pragma once
// One face of a portrait restoration: cut out of the input picture into the 512 × 512
// template frame, restored by the face model, and blended back into the enlarged
// (2 ×) picture through a soft elliptical mask.
#include <cstdint>

#include "ImageTools/Portrait.h"
#include "Platform/Bitmap.h"
#include "Platform/ModelRuntime.h"

namespace clipvane {

// Mirrored index for pixel indices outside 0 … n − 1; the border pixel is not
// repeated (−1 → 1, n → n − 2).
std::int64_t reflect(std::int64_t i, std::int64_t n);

struct FaceRestorationJob {
  const platform::Bitmap& input;  // the picture, premultiplied RGBA
  platform::Model& model;         // the face model
  platform::Bitmap& output;       // the enlarged picture (2 × input), changed in place
};

// Throws portraitFailure("人像修复未完成，请重试") for an unusable model output; errors
// of the model itself pass unchanged.
void processFace(const FaceRestorationJob& job, const FaceAlignment& alignment);

}  // namespace clipvane
