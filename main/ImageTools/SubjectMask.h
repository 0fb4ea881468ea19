#pragma once
// Where the subject of a picture is: a salient-object model's map of the picture,
// turned into the seeds of the platform's refinement, and the refined coverage into
// subject instances.
#include <cstdint>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/ForegroundMask.h"
#include "Platform/ModelRuntime.h"

namespace clipvane {

// The model that finds the subject, as it ships with the tool (U²-Netp: one picture of
// 320 × 320 in, seven maps out, the first the fused one).
inline constexpr const char* kSubjectModelPart = "subject-model/u2netp.onnx";
inline constexpr const char* kSubjectModelInput = "input.1";
inline constexpr const char* kSubjectModelOutput = "1959";
inline constexpr int kSubjectModelSide = 320;

// The model's input for `picture` (premultiplied RGBA): the picture averaged down (or
// spread up) to 320 × 320 regardless of its aspect ratio, divided by its largest
// channel value, less the ImageNet mean and over its deviation, as 1 × 3 × 320 × 320
// float32 planes R, G, B.
platform::MultiArray subjectModelInput(const platform::Bitmap& picture);

// The model's map (1 × 1 × 320 × 320, read through its strides) as probabilities
// 0 … 1 row by row; empty when it is not such a map. The values are used as they are:
// stretching them to their range would turn the faint response of a picture without a
// subject into one.
std::vector<float> subjectProbabilities(const platform::MultiArray& map);

// The probabilities brought to `width` × `height` bilinearly, row by row.
std::vector<float> fullSizeProbabilities(const std::vector<float>& probabilities, int width, int height);

// The probabilities brought to `width` × `height` bilinearly, as seeds: at least 0.9
// sure subject, at least 0.5 probable subject, above 0.1 probable background, the rest
// sure background.
platform::SubjectSeeds subjectSeeds(const std::vector<float>& probabilities, int width, int height);

// The subjects in the refined coverage (0 … 255 per pixel): the 8-connected parts of
// the pixels covered at least half that hold at least 0.2 % of the picture, numbered
// from the top left. No instances when none is that large, or when the model vouches
// for none of them (`vouchedFor`): the refinement leaves parts in pictures without a
// subject too, grown from the model's faint answer to a texture. Beside a part it
// vouches for, every part that large is kept: the weaker instances of a picture with
// a subject (one coin the model was less sure of among others).
platform::ForegroundInstanceMask subjectInstances(const std::vector<std::uint8_t>& coverage,
                                                  const platform::SubjectSeeds& seeds, int width, int height);

// Whether the model vouches for `part` (pixel indices of a picture of `width` ×
// `height`, `seeds` of its size) as a subject: at least 1 % of it is sure subject, and
// it either has body at the model's scale (at least 45 % of it is left after an
// erosion by one cell of the model's grid) or is mostly sure subject (at least half). A
// texture's stray part fails one or the other: GrabCut grows a net of lines along a
// brick wall's mortar from a few sure pixels, or a blob from a map that was never sure
// anywhere; a subject, even a thin one or one that blends in, passes.
bool vouchedFor(const std::vector<std::uint32_t>& part, const platform::SubjectSeeds& seeds, int width, int height);

}  // namespace clipvane
