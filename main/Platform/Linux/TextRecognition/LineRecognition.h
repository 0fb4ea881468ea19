#pragma once
// Recognising detected text lines: upright crops, batches for the recognition model,
// and the decoding of its per-step character probabilities.
#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/Linux/TextRecognition/TextDetection.h"

namespace clipvane::platform::linux_impl {

// The text of a box cut out and made upright: the quadrilateral warped to a
// rectangle as long as its longer edges; a crop much taller than wide is a vertical
// line and is turned a quarter anticlockwise so that it reads left to right.
cv::Mat uprightCrop(const cv::Mat& picture, const Quad& corners);

// The box grown by `fraction` of its height on every side, along its own edges, and
// kept within a picture of `size`: detection boxes hug the ink of large text so
// closely that a reader other than the detector's own loses the glyphs' edges.
Quad grownBox(const Quad& corners, float fraction, cv::Size size);

// Lines grouped for batched recognition: indices into `widths` (crop width at the
// model's height), in batches of at most `batchSize` of similar width, so that little
// of a batch is padding.
std::vector<std::vector<std::size_t>> batchesOfSimilarWidth(const std::vector<double>& widths,
                                                            std::size_t batchSize);

struct DecodedLine {
  std::string text;                     // UTF-8
  std::vector<float> characterScores;   // one per character of `text`
  float confidence = 0;                 // mean of those, 0 with no character
};

// Greedy CTC decoding of one line: `probabilities` holds `steps` rows of `classes`
// values; class 0 is the blank, class k ≥ 1 is `characters[k - 1]`. The best class
// of each step is taken, repeats merged and blanks dropped.
DecodedLine decodeCtc(const float* probabilities, std::size_t steps, std::size_t classes,
                      const std::vector<std::string>& characters);

// The recognition model's character list: one character per line of the file as
// shipped, and the space, which the model knows as its last class.
std::vector<std::string> readCharacterList(const std::string& path);

}  // namespace clipvane::platform::linux_impl
