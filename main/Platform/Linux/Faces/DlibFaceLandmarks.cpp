// Face landmarks on dlib: the HOG frontal face detector finds the faces, the
// 68-point shape predictor places the landmarks. Both are loaded once per process;
// the predictor (a 100 MB file that takes dlib most of a second to read) through its
// compact copy in the cache folder beside the tool.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "Platform/Error.h"
#include "Platform/FaceLandmarks.h"
#include "Platform/Linux/Faces/DlibFaceModels.h"
#include "Platform/Linux/Files/InstalledParts.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {
namespace {

// Debian's libdlib-data installs it; the bundle carries it in share/clipvane/dlib.
constexpr const char* kPredictorFile = "shape_predictor_68_face_landmarks.dat";

std::string predictorPath() {
  if (runsFromBundle()) return (dataFolder("dlib") / kPredictorFile).string();
  return std::string("/usr/share/dlib/") + kPredictorFile;
}
constexpr const char* kErrorDomain = "ClipvaneFaceLandmarks";

// The detector's scores: clear frontal faces score 0.8 and more, while the false
// positives it accepts at its default threshold of 0 (clothing, badges, textured
// patches, backgrounds) stayed at 0.14 or less on the photographs we measured (the
// picture collections of Debian's python3-skimage and opencv-doc). The logistic puts
// its midpoint between the two groups: such false positives get a confidence of about
// 0.2 and fail the 0.5 test, clear faces get 0.99 and more.
constexpr double kScoreMidpoint = 0.25;
constexpr double kScoreSpread = 0.08;

// The detector's smallest window is 80 × 80 pixels. Pictures up to this area are
// scanned at twice their size so that faces of about 40 pixels are found; larger ones
// are scanned as they are (the doubled scan would cost four times as much).
constexpr long kUpsampleMaxArea = 2'000'000;

struct Models {
  dlib::frontal_face_detector detector;
  bool detectorLoaded = false;
  dlib::shape_predictor predictor;
  bool predictorLoaded = false;
  std::string failure;
  bool missing = false;
};

double confidenceFromScore(double score) {
  return 1.0 / (1.0 + std::exp(-(score - kScoreMidpoint) / kScoreSpread));
}

class DlibFaceLandmarks final : public FaceLandmarks {
 public:
  std::vector<FaceObservation> detect(const Bitmap& picture) override {
    if (picture.width <= 0 || picture.height <= 0) return {};
    // One detector and predictor for the whole process; they keep scratch state.
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    static Models models;
    // Reading the predictor runs beside the scan for faces, which does not need it,
    // and is joined before the first use.
    std::thread loading;
    if (!models.predictorLoaded && models.failure.empty() && !models.missing) loading = std::thread([] { loadPredictor(models); });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{loading};

    // Premultiplied colours are the picture composited over black, which is what a
    // viewer shows of transparent regions in a dark theme; the detector works on
    // gradients, so that is good enough for it.
    dlib::array2d<dlib::rgb_pixel> image(picture.height, picture.width);
    const bool bgra = picture.layout == PixelLayout::BGRA;
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* row = picture.row(y);
      for (int x = 0; x < picture.width; ++x) {
        const std::uint8_t* p = row + 4 * x;
        image[y][x] = bgra ? dlib::rgb_pixel(p[2], p[1], p[0]) : dlib::rgb_pixel(p[0], p[1], p[2]);
      }
    }
    double scale = 1.0;
    if (static_cast<long>(picture.width) * picture.height <= kUpsampleMaxArea) {
      dlib::pyramid_up(image);
      scale = 2.0;
    }

    if (!models.detectorLoaded) {
      loadFaceDetector(landmarkCacheFolder(), models.detector);
      models.detectorLoaded = true;
    }
    const std::vector<dlib::rect_detection> found = scanForFaces(models.detector, image);
    if (loading.joinable()) loading.join();
    if (models.missing) throwMissingPart(std::string("dlib/") + kPredictorFile);
    if (!models.predictorLoaded) throw PlatformError(kErrorDomain, 1, models.failure);

    const double W = picture.width, H = picture.height;
    std::vector<FaceObservation> observations;
    observations.reserve(found.size());
    for (const auto& detection : found) {
      const dlib::rectangle& r = detection.rect;
      dlib::full_object_detection shape = models.predictor(image, r);

      // Continuous picture coordinates, top-left origin: pixel index i covers
      // [i, i + 1) at scan scale.
      const double left = r.left() / scale, top = r.top() / scale;
      const double boxW = (r.right() + 1 - r.left()) / scale;
      const double boxH = (r.bottom() + 1 - r.top()) / scale;
      FaceObservation face;
      face.confidence = confidenceFromScore(detection.detection_confidence);
      face.boundingBox = {left / W, 1.0 - (top + boxH) / H, boxW / W, boxH / H};

      auto picturePoint = [&](unsigned long i, double& x, double& y) {
        const dlib::point& p = shape.part(i);
        x = (p.x() + 0.5) / scale;
        y = (p.y() + 0.5) / scale;
      };
      auto region = [&](unsigned long first, unsigned long last) {
        FaceLandmarkRegion region;
        for (unsigned long i = first; i <= last; ++i) {
          if (shape.part(i) == dlib::OBJECT_PART_NOT_PRESENT) continue;
          double x, y;
          picturePoint(i, x, y);
          region.normalizedPoints.push_back({(x - left) / boxW, (top + boxH - y) / boxH});
        }
        return region;
      };
      if (shape.num_parts() == 68) {
        FaceLandmarkSet set;
        set.leftEye = region(42, 47);
        set.rightEye = region(36, 41);
        set.outerLips = region(48, 59);
        set.noseCrest = region(27, 30);
        face.landmarks = std::move(set);
        face.yaw = yawFromShape(shape);
      }
      observations.push_back(std::move(face));
    }
    return observations;
  }

 private:
  // Head turn from the nose tip's place between the two ends of the jaw line (points 0
  // and 16, beside the ears): the tip sits in the middle for a frontal face and moves
  // towards the far cheek as the head turns, roughly with the sine of the angle.
  // Positive when the nose points to the picture's right.
  static std::optional<double> yawFromShape(const dlib::full_object_detection& shape) {
    const dlib::point a = shape.part(0), b = shape.part(16), nose = shape.part(30);
    const double span = static_cast<double>(b.x() - a.x());
    if (span <= 0) return std::nullopt;
    const double offset = (2.0 * nose.x() - a.x() - b.x()) / span;
    return std::asin(std::clamp(offset, -1.0, 1.0));
  }

  static void loadPredictor(Models& models) {
    const std::string path = predictorPath();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      models.missing = true;
      return;
    }
    try {
      loadShapePredictor(path, landmarkCacheFolder(), models.predictor);
      models.predictorLoaded = true;
    } catch (const std::exception&) {
      models.failure = std::string("无法加载人脸特征点模型：") + path;
    }
  }


};

}  // namespace

std::shared_ptr<FaceLandmarks> makeDlibFaceLandmarks() {
  return std::make_shared<DlibFaceLandmarks>();
}

}  // namespace clipvane::platform::linux_impl
