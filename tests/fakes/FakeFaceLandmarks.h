#pragma once
// A face detector that reports scripted faces, or fails with a scripted error.
#include <exception>
#include <optional>
#include <vector>

#include "Platform/Error.h"
#include "Platform/FaceLandmarks.h"

namespace clipvane::fakes {

struct FacePoint {
  double x = 0, y = 0;  // picture pixels, top-left origin
};

class FakeFaceLandmarks : public platform::FaceLandmarks {
 public:
  std::vector<platform::FaceObservation> detect(const platform::Bitmap& picture) override {
    ++calls;
    lastWidth = picture.width;
    lastHeight = picture.height;
    if (error) throw *error;
    if (thrown) std::rethrow_exception(thrown);
    return faces;
  }

  // A face whose box is the whole picture of `width` × `height`, with the given
  // picture points for the subject's left eye, right eye, nose crest and outer lips
  // (each region the list given; an empty list leaves the region out).
  static platform::FaceObservation face(int width, int height, std::vector<FacePoint> leftEye,
                                        std::vector<FacePoint> rightEye, std::vector<FacePoint> nose,
                                        std::vector<FacePoint> lips, double confidence = 0.99,
                                        std::optional<double> yaw = 0.0) {
    platform::FaceObservation o;
    o.confidence = confidence;
    o.yaw = yaw;
    o.boundingBox = {0, 0, 1, 1};
    auto region = [&](const std::vector<FacePoint>& list) -> std::optional<platform::FaceLandmarkRegion> {
      if (list.empty()) return std::nullopt;
      platform::FaceLandmarkRegion r;
      for (const auto& p : list) r.normalizedPoints.push_back({p.x / width, 1.0 - p.y / height});
      return r;
    };
    platform::FaceLandmarkSet set;
    set.leftEye = region(leftEye);
    set.rightEye = region(rightEye);
    set.noseCrest = region(nose);
    set.outerLips = region(lips);
    o.landmarks = set;
    return o;
  }

  std::vector<platform::FaceObservation> faces;
  std::optional<platform::PlatformError> error;
  // Any other failure, as one that reaches the portrait code from the system's own
  // parts (super-resolution) would.
  std::exception_ptr thrown;
  int calls = 0;
  int lastWidth = 0, lastHeight = 0;
};

}  // namespace clipvane::fakes
