#pragma once
// Faces in a picture with the few landmark regions that alignment needs. Geometry
// follows the desktop's convention: the bounding box is normalised to the picture
// with a bottom-left origin, and each region's points are normalised to that box,
// also with a bottom-left origin.
#include <optional>
#include <vector>

#include "Platform/Bitmap.h"

namespace clipvane::platform {

struct NormalizedPoint {
  double x = 0, y = 0;
};

struct NormalizedBox {
  double x = 0, y = 0, width = 0, height = 0;  // x, y: the box's bottom-left corner
};

struct FaceLandmarkRegion {
  std::vector<NormalizedPoint> normalizedPoints;
};

// "left" and "right" are the subject's own sides.
struct FaceLandmarkSet {
  std::optional<FaceLandmarkRegion> leftEye;
  std::optional<FaceLandmarkRegion> rightEye;
  std::optional<FaceLandmarkRegion> outerLips;
  std::optional<FaceLandmarkRegion> noseCrest;
};

struct FaceObservation {
  double confidence = 0;      // 0 … 1
  std::optional<double> yaw;  // radians; absent when the detector cannot tell
  NormalizedBox boundingBox;
  std::optional<FaceLandmarkSet> landmarks;
};

class FaceLandmarks {
 public:
  virtual ~FaceLandmarks() = default;
  // Every face found in `picture` (premultiplied RGBA), in the detector's order.
  // Throws PlatformError when detection cannot run.
  virtual std::vector<FaceObservation> detect(const Bitmap& picture) = 0;
};

}  // namespace clipvane::platform
