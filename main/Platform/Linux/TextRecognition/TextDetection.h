#pragma once
// Text line detection on a differentiable-binarisation probability map: the map a
// detection model gives for a picture becomes the picture's text boxes.
#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace clipvane::platform::linux_impl {

// Four corners of a text box in picture pixels: top-left, top-right, bottom-right,
// bottom-left as the text reads.
using Quad = std::array<cv::Point2f, 4>;

struct DetectedBox {
  Quad corners;
  float score = 0;  // mean probability inside the box before it was grown
};

struct DetectionSettings {
  float pixelThreshold = 0.3f;  // a map pixel at or above this is text
  float boxThreshold = 0.6f;    // a box whose mean probability is below this is dropped
  float unclipRatio = 1.5f;     // how far the shrunk text kernel grows back
  int minimumSide = 3;          // map pixels
  // Candidate regions looked at, largest first. Noise makes tens of thousands of
  // specks; scoring each would take minutes.
  int maximumCandidates = 1000;
};

// The input size of the detection model for a picture: each side a multiple of 32,
// the picture scaled by `scale` first.
cv::Size detectionInputSize(cv::Size picture, double scale);

// Boxes from a probability map (CV_32F, values 0…1, the size of the model input),
// in the coordinates of a picture of `picture` size that the input was scaled from.
std::vector<DetectedBox> boxesFromProbabilityMap(const cv::Mat& map, cv::Size picture,
                                                 const DetectionSettings& settings = {});

// Corners of a rotated rectangle in reading order (see Quad).
Quad orderedCorners(const cv::RotatedRect& rect);

// Boxes in reading order: columns (separated by white space over three line heights
// wide) one after the other, left to right; within one, lines top to bottom, boxes on
// one line left to right.
void sortInReadingOrder(std::vector<DetectedBox>& boxes);

// Joins pieces of one line that detection split at wide letter or word spacing
// (terminals, spaced-out headings): upright boxes side by side on the same baseline,
// of about the same height, less than `maximumGap` heights apart. Expects and keeps
// reading order.
void joinLineFragments(std::vector<DetectedBox>& boxes, float maximumGap = 1.0f);

}  // namespace clipvane::platform::linux_impl
