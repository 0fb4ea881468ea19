#pragma once
// Clear frontal faces of a picture and the similarity transform that maps each onto
// the 512 × 512 face template; the portrait check built on them; portrait
// restoration, which enlarges the picture and restores each such face.
#include <memory>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Error.h"
#include "Platform/Platform.h"
#include "Protocol/Errors.h"

namespace clipvane {

namespace platform {
class Image;
class ImageIO;
class FaceLandmarks;
}  // namespace platform

using platform::kPortraitErrorDomain;

// Picture point (x, y), top-left origin, → aligned-face point
// (a·x − b·y + tx, b·x + a·y + ty).
struct FaceAlignment {
  double a = 1, b = 0, tx = 0, ty = 0;
  bool operator==(const FaceAlignment&) const = default;
};

// The portrait tools' refusal, meant for the user: domain kPortraitErrorDomain, code 1.
CaptureFailure portraitFailure(const std::string& message);

// The decoded picture at `path`; at most 8,000,000 pixels.
std::shared_ptr<platform::Image> portraitImage(platform::ImageIO& images, const std::string& path);

// One to eight alignments, in the detector's order; throws otherwise.
std::vector<FaceAlignment> faceAlignments(platform::FaceLandmarks& faces,
                                          const platform::Image& picture);
std::vector<FaceAlignment> faceAlignments(platform::FaceLandmarks& faces,
                                          const platform::Bitmap& picture);

// Returns when restoration would find between one and eight usable faces.
void checkPortrait(platform::Platform& platform, const std::string& input);

// Errors of the portrait and super-resolution domains pass unchanged; every other
// error becomes the general portrait failure.
[[noreturn]] void rethrowAsPortraitError(std::exception_ptr error);

}  // namespace clipvane
