#include "ImageTools/Portrait.h"

#include <array>
#include <cmath>
#include <optional>

#include "Platform/FaceLandmarks.h"
#include "Platform/ImageIO.h"
#include "SuperResolution/SuperResolution.h"

namespace clipvane {
namespace {

constexpr std::int64_t kPortraitPixelLimit = 8'000'000;
constexpr std::size_t kMaxFaces = 8;

constexpr const char* kInvalidPicture = "人像图片无效或过大，请缩小选区";
constexpr const char* kNoFace = "未找到可修复的清晰正面人脸，请扩大人像选区，或使用通用增强";
constexpr const char* kTooManyFaces = "人像较多，请缩小选区，每次最多修复8张人脸";
constexpr const char* kGeneralFailure = "本地人像修复失败，请重试或使用通用增强";

struct Point {
  double x = 0, y = 0;
};

// Eyes, nose tip and mouth corners of the 512 × 512 template, in the order the fit
// pairs them with the detected points.
constexpr std::array<Point, 5> kTemplate{{{192.98138, 239.94708},
                                          {318.90277, 240.1936},
                                          {256.63416, 314.01935},
                                          {201.26117, 371.41043},
                                          {313.08905, 371.15118}}};
// The mean of the five points above, for example 1282.86853 / 5 for x. It must change with them,
// because the fit centres the template on it.
constexpr Point kTemplateCentroid{256.573706, 307.344328};

constexpr double kMinConfidence = 0.5;
constexpr double kMaxYaw = 0.7;
constexpr double kMinEyeDistance = 12;
constexpr double kMinSpread = 1;
constexpr double kMinScale = 0.00001;
constexpr double kMaxMeanDistance = 20;

// Region points in picture pixels with a top-left origin.
std::vector<Point> points(const platform::FaceLandmarkRegion& region,
                          const platform::NormalizedBox& box, double W, double H) {
  std::vector<Point> out;
  out.reserve(region.normalizedPoints.size());
  // Points are fractions of the box, and both count y upwards, hence the subtraction from 1. With
  // H = 1000, box.y = 0.2, height 0.5 and p.y = 0.4, y becomes 1000 · (1 − 0.2 − 0.2) = 600.
  for (const auto& p : region.normalizedPoints)
    out.push_back({W * (box.x + p.x * box.width), H * (1 - box.y - p.y * box.height)});
  return out;
}

std::optional<Point> centre(const std::optional<platform::FaceLandmarkRegion>& region,
                            const platform::NormalizedBox& box, double W, double H) {
  if (!region || region->normalizedPoints.empty()) return std::nullopt;
  Point sum;
  const auto list = points(*region, box, W, H);
  for (const auto& p : list) {
    sum.x += p.x;
    sum.y += p.y;
  }
  return Point{sum.x / static_cast<double>(list.size()), sum.y / static_cast<double>(list.size())};
}

// The alignment of one face, or nothing when a test drops it.
std::optional<FaceAlignment> align(const platform::FaceObservation& face, double W, double H) {
  // The tests here are negated comparisons so that a NaN drops the face instead of passing. A
  // confidence of exactly 0.5 is dropped too.
  if (!(face.confidence > kMinConfidence)) return std::nullopt;
  // A face without a yaw value is kept; fabs treats both turning directions alike.
  if (face.yaw && !(std::fabs(*face.yaw) < kMaxYaw)) return std::nullopt;
  if (!face.landmarks) return std::nullopt;
  const auto& marks = *face.landmarks;
  const auto& box = face.boundingBox;

  auto left = centre(marks.leftEye, box, W, H);
  if (!left) return std::nullopt;
  auto right = centre(marks.rightEye, box, W, H);
  if (!right) return std::nullopt;
  Point e1 = *left, e2 = *right;
  // The eyes are ordered by picture x, not by the detector's naming, so that e1 pairs with the
  // template's eye of smaller x.
  if (e2.x < e1.x) std::swap(e1, e2);

  if (!marks.noseCrest) return std::nullopt;
  const auto nose = points(*marks.noseCrest, box, W, H);
  if (nose.empty()) return std::nullopt;
  Point n = nose.front();
  // y grows downwards here, so this picks the lowest point of the crest as the nose tip.
  for (const auto& p : nose)
    if (p.y > n.y) n = p;

  if (!marks.outerLips) return std::nullopt;
  const auto lips = points(*marks.outerLips, box, W, H);
  if (lips.empty()) return std::nullopt;
  // The mouth corners are the lip points of smallest and largest x.
  Point ml = lips.front(), mr = lips.front();
  for (const auto& p : lips) {
    if (p.x < ml.x) ml = p;
    if (p.x > mr.x) mr = p;
  }

  // Measured in picture pixels, so a small face fails however sharp it is; exactly 12 passes.
  if (!(std::hypot(e2.x - e1.x, e2.y - e1.y) >= kMinEyeDistance)) return std::nullopt;

  const std::array<Point, 5> s{e1, e2, n, ml, mr};
  Point m;
  for (const auto& p : s) {
    m.x += p.x / 5;
    m.y += p.y / 5;
  }
  // Closed-form least squares for rotation plus one scale. With both point sets centred, a is the
  // sum of dot products over D and b the sum of cross products over D. An upright face at half the
  // template's size gives a = 2, b = 0.
  double D = 0, sumA = 0, sumB = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const double sx = s[i].x - m.x, sy = s[i].y - m.y;
    const double tx = kTemplate[i].x - kTemplateCentroid.x, ty = kTemplate[i].y - kTemplateCentroid.y;
    D += sx * sx + sy * sy;
    sumA += sx * tx + sy * ty;
    sumB += sx * ty - sy * tx;
  }
  // Nearly coincident points would leave the divisions below with a divisor close to zero.
  if (!(D > kMinSpread)) return std::nullopt;
  FaceAlignment t;
  t.a = sumA / D;
  t.b = sumB / D;
  // a² + b² is the squared scale, by which processFace divides to invert the alignment.
  if (!(t.a * t.a + t.b * t.b > kMinScale)) return std::nullopt;
  // This translation sends the mean of the detected points exactly onto the template centroid.
  t.tx = kTemplateCentroid.x - (t.a * m.x - t.b * m.y);
  t.ty = kTemplateCentroid.y - (t.b * m.x + t.a * m.y);

  double distance = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const double u = t.a * s[i].x - t.b * s[i].y + t.tx;
    const double v = t.b * s[i].x + t.a * s[i].y + t.ty;
    distance += std::hypot(u - kTemplate[i].x, v - kTemplate[i].y);
  }
  // The mean miss is in template pixels, so the limit is equally strict for large and small faces.
  // It drops points that no rotation and scale bring near the template.
  if (!(distance / 5 < kMaxMeanDistance)) return std::nullopt;
  return t;
}

}  // namespace

platform::PlatformError portraitFailure(const std::string& message) {
  return platform::PlatformError(kPortraitErrorDomain, 1, message);
}

std::shared_ptr<platform::Image> portraitImage(platform::ImageIO& images, const std::string& path) {
  auto source = images.sourceAtPath(path);
  if (!source) throw portraitFailure(kInvalidPicture);
  auto image = platform::decodeWithin(*source, kPortraitPixelLimit);
  if (!image) throw portraitFailure(kInvalidPicture);
  return image;
}

std::vector<FaceAlignment> faceAlignments(platform::FaceLandmarks& faces, const platform::Bitmap& picture) {
  const auto observations = faces.detect(picture);
  std::vector<FaceAlignment> alignments;
  for (const auto& face : observations)
    if (auto t = align(face, picture.width, picture.height)) alignments.push_back(*t);
  if (alignments.empty()) throw portraitFailure(kNoFace);
  // Only faces that passed the tests count: ten detections with three dropped give seven and are
  // accepted.
  if (alignments.size() > kMaxFaces) throw portraitFailure(kTooManyFaces);
  return alignments;
}

std::vector<FaceAlignment> faceAlignments(platform::FaceLandmarks& faces, const platform::Image& picture) {
  // The detector reads the picture's own pixels; a picture that cannot produce them
  // is a failure of the detection, not of the face tests.
  auto pixels = picture.bitmap(platform::PixelLayout::RGBA, true);
  if (!pixels) throw platform::PlatformError("ClipvaneFaceLandmarks", 2, "无法读取图片像素");
  return faceAlignments(faces, *pixels);
}

void rethrowAsPortraitError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::PlatformError& e) {
    if (e.info().domain == kPortraitErrorDomain || e.info().domain == kSuperResolutionDomain ||
        e.info().domain == platform::kInstallationErrorDomain)
      throw;
    throw portraitFailure(kGeneralFailure);
  } catch (...) {
    throw portraitFailure(kGeneralFailure);
  }
}

void checkPortrait(platform::Platform& platform, const std::string& input) {
  try {
    // This text does not reach the caller: the handler below replaces it with the general failure.
    if (!platform.images || !platform.faces) throw std::runtime_error("no face detector");
    auto picture = portraitImage(*platform.images, input);
    // Called only for what it throws; the alignments are discarded.
    faceAlignments(*platform.faces, *picture);
  } catch (...) {
    rethrowAsPortraitError(std::current_exception());
  }
}

}  // namespace clipvane
