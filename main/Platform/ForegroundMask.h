#pragma once
// Foreground subjects of a picture: the refinement of a first guess of where the
// subject is into its coverage of every pixel, following the picture's own edges; a
// label per pixel naming the subject instance it belongs to; and the picture with
// everything outside chosen instances made transparent.
#include <cstdint>
#include <vector>

#include "Platform/Bitmap.h"

namespace clipvane::platform {

// What a pixel is taken to be before refinement: sure or probable, subject or not.
enum class SubjectSeed : std::uint8_t { Background, Foreground, ProbableBackground, ProbableForeground };

struct SubjectSeeds {
  int width = 0;
  int height = 0;
  std::vector<SubjectSeed> seeds;  // width × height, row by row from the top
};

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
  // How much of every pixel of `picture` (premultiplied RGBA) the subject covers,
  // 0 … 255, width × height row by row, refined from `seeds` (of the picture's size):
  // sure seeds stay as they are, probable ones are settled by the picture's colours.
  // All zero when no seed can be foreground. Throws PlatformError when refinement
  // cannot run or the seeds are not of the picture's size.
  virtual std::vector<std::uint8_t> refine(const Bitmap& picture, const SubjectSeeds& seeds) = 0;
  // `picture` at full size with every pixel outside `instances` fully transparent.
  // Throws PlatformError when the image cannot be made.
  virtual Bitmap maskedImage(const ForegroundInstanceMask& mask, const std::vector<int>& instances,
                             const Bitmap& picture) = 0;
};

}  // namespace clipvane::platform
