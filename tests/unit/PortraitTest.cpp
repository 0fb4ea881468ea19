// Face alignment and the portrait check, through a scripted face detector.
#include <gtest/gtest.h>

#include <cmath>

#include "ImageTools/Portrait.h"
#include "Protocol/Errors.h"
#include "fakes/FakeFaceLandmarks.h"
#include "fakes/FakeImageIO.h"

namespace clipvane {
namespace {

using fakes::FacePoint;
using fakes::FakeFaceLandmarks;

// Pixels of a 512 × 512 picture with y pointing down: the eye on the picture's left, the eye on
// its right, the nose tip, then the left and right mouth corners. The eyes are about 125.9 apart.
// Other code here relies on this order by index.
constexpr FacePoint kTemplate[5] = {{192.98138, 239.94708},
                                    {318.90277, 240.1936},
                                    {256.63416, 314.01935},
                                    {201.26117, 371.41043},
                                    {313.08905, 371.15118}};
// Reported when no detected face passes the checks, whichever check dropped it. Tests with a
// single face can therefore take this message as proof that the face was dropped.
constexpr const char* kNoFace = "未找到可修复的清晰正面人脸，请扩大人像选区，或使用通用增强";

// The five points as a detector reports them: the subject's left eye is the one on
// the picture's right. Nose crest and lips carry extra points around the ones that
// count (nose tip lowest, mouth corners outermost).
platform::FaceObservation faceWith(const FacePoint (&p)[5], int width = 512, int height = 512,
                                   double confidence = 0.99, std::optional<double> yaw = 0.0) {
  // The added nose points lie 10 to 30 pixels above the tip, and the added lip points lie halfway
  // between the corners. Neither can be mistaken for a point that counts.
  const FacePoint nose = p[2], ml = p[3], mr = p[4];
  return FakeFaceLandmarks::face(
      width, height, {p[1]}, {p[0]},
      {{nose.x, nose.y - 30}, {nose.x, nose.y - 20}, {nose.x, nose.y - 10}, nose},
      {ml, {(ml.x + mr.x) / 2, ml.y - 8}, mr, {(ml.x + mr.x) / 2, ml.y + 9}}, confidence, yaw);
}

// The template scaled about its first eye and moved.
void scaled(double s, double dx, double dy, FacePoint (&out)[5]) {
  // A scale of 1 with no shift gives the template back. The first eye lands at its template
  // position plus (dx, dy) for any scale.
  for (int i = 0; i < 5; ++i)
    out[i] = {dx + kTemplate[0].x + s * (kTemplate[i].x - kTemplate[0].x),
              dy + kTemplate[0].y + s * (kTemplate[i].y - kTemplate[0].y)};
}

// An empty string means that nothing was thrown, so a comparison with an expected message also
// fails when the call succeeds.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return describeError(std::current_exception()).description;
  }
  return "";
}

// The size is all that matters here, because the faces come from the script and not from the
// pixels.
platform::Bitmap picture(int width, int height) {
  return platform::Bitmap::make(width, height, platform::PixelLayout::RGBA);
}

// An alignment maps a picture point (x, y) to (a·x − b·y + tx, b·x + a·y + ty) in the template.
// With the points already in place, a is 1 and the rest is 0.
TEST(FaceAlignment, FivePointsAtTheTemplateGiveTheIdentity) {
  FakeFaceLandmarks faces;
  faces.faces = {faceWith(kTemplate)};
  auto list = faceAlignments(faces, picture(512, 512));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(list[0].a, 1, 1e-9);
  EXPECT_NEAR(list[0].b, 0, 1e-9);
  EXPECT_NEAR(list[0].tx, 0, 1e-6);
  EXPECT_NEAR(list[0].ty, 0, 1e-6);
}

TEST(FaceAlignment, RegionsAreReadRelativeToTheBoundingBox) {
  // A box of 200 × 160 pixels at (300, 500) from the top-left in a 1000 × 800 picture;
  // the points are the template, halved and moved into the box.
  platform::FaceObservation face;
  face.confidence = 0.9;
  // The box is given in fractions of the picture with its origin at the bottom left. Its top edge
  // is 100 pixels down and it is 160 high, so its lower edge is at 1 − 260/800 = 0.675.
  face.boundingBox = {300.0 / 1000, 1 - (100.0 + 160) / 800, 200.0 / 1000, 160.0 / 800};
  auto region = [](std::vector<FacePoint> list) {
    platform::FaceLandmarkRegion r;
    // Landmarks are fractions of the box, again with y pointing up: a point at y = 100 becomes 1
    // and one at y = 260 becomes 0.
    for (auto p : list) r.normalizedPoints.push_back({(p.x - 300) / 200, (100 + 160 - p.y) / 160});
    return r;
  };
  FacePoint p[5];
  // The first eye, for example, lands at about (348.2, 160.0).
  for (int i = 0; i < 5; ++i) p[i] = {300 + kTemplate[i].x / 4, 100 + kTemplate[i].y / 4};
  platform::FaceLandmarkSet set;
  // Each eye gets two points placed evenly around the true one, so it is their mean that must be
  // used, not either point.
  set.leftEye = region({{p[1].x - 3, p[1].y}, {p[1].x + 3, p[1].y}});
  set.rightEye = region({{p[0].x, p[0].y - 2}, {p[0].x, p[0].y + 2}});
  set.noseCrest = region({{p[2].x, p[2].y - 9}, p[2]});
  // The middle point lies between the corners in x and must not influence the fit.
  set.outerLips = region({p[3], {p[3].x + 9, p[3].y + 4}, p[4]});
  face.landmarks = set;

  FakeFaceLandmarks faces;
  faces.faces = {face};
  // The face is a quarter of the template's size, so the alignment has to enlarge by 4 as well as
  // undo the offset.
  auto t = faceAlignments(faces, picture(1000, 800)).at(0);
  // Picture point (300 + u/4, 100 + v/4) must map back onto template point (u, v).
  for (const auto& q : kTemplate) {
    const double x = 300 + q.x / 4, y = 100 + q.y / 4;
    EXPECT_NEAR(t.a * x - t.b * y + t.tx, q.x, 1e-6);
    EXPECT_NEAR(t.b * x + t.a * y + t.ty, q.y, 1e-6);
  }
}

TEST(FaceAlignment, TheEyeWithTheSmallerXPairsWithTheFirstTemplatePoint) {
  FakeFaceLandmarks asReported, swapped;
  asReported.faces = {faceWith(kTemplate)};
  auto face = faceWith(kTemplate);
  // Swaps the two labels but leaves the points where they are, as if the detector had confused
  // left and right.
  std::swap(face.landmarks->leftEye, face.landmarks->rightEye);
  swapped.faces = {face};
  auto a = faceAlignments(asReported, picture(512, 512)).at(0);
  auto b = faceAlignments(swapped, picture(512, 512)).at(0);
  EXPECT_NEAR(a.a, b.a, 1e-12);
  EXPECT_NEAR(a.b, b.b, 1e-12);
  // Pairing by label would turn the eyes round and could not give a scale of 1 here.
  EXPECT_NEAR(b.a, 1, 1e-9);
}

TEST(FaceAlignment, EachTestDropsTheFace) {
  struct Case {
    const char* name;
    double confidence;
    std::optional<double> yaw;
    double eyeDistance;  // of the scaled template
    bool kept;
  };
  const double templateEyes = std::hypot(kTemplate[1].x - kTemplate[0].x, kTemplate[1].y - kTemplate[0].y);
  // The pairs sit on either side of each limit: confidence must exceed 0.5, yaw must stay below
  // 0.7 in both directions, and an unknown yaw is accepted. The 1e-9 added to 12 keeps rounding in
  // the scaled points from pushing an accepted distance below the limit.
  const Case cases[] = {
      {"confidence 0.5", 0.5, 0.0, 60, false},
      {"confidence just above 0.5", 0.5000001, 0.0, 60, true},
      {"yaw 0.7", 0.9, 0.7, 60, false},
      {"yaw -0.7", 0.9, -0.7, 60, false},
      {"yaw 0.69", 0.9, 0.69, 60, true},
      {"no yaw", 0.9, std::nullopt, 60, true},
      {"eyes 11 apart", 0.9, 0.0, 11, false},
      {"eyes 12 apart", 0.9, 0.0, 12 + 1e-9, true},
  };
  for (const auto& c : cases) {
    FacePoint p[5];
    // For eyes 60 apart the scale is 60 / 125.92, about 0.476. The shift does not affect the
    // distance.
    scaled(c.eyeDistance / templateEyes, 40, 60, p);
    FakeFaceLandmarks faces;
    faces.faces = {faceWith(p, 512, 512, c.confidence, c.yaw)};
    if (c.kept) {
      EXPECT_EQ(faceAlignments(faces, picture(512, 512)).size(), 1u) << c.name;
    } else {
      EXPECT_EQ(messageOf([&] { faceAlignments(faces, picture(512, 512)); }), kNoFace) << c.name;
    }
  }
}

TEST(FaceAlignment, MissingLandmarksDropTheFace) {
  std::vector<platform::FaceObservation> list;
  auto noLandmarks = faceWith(kTemplate);
  noLandmarks.landmarks.reset();
  list.push_back(noLandmarks);
  // Pointers to members let one loop treat the four regions alike. Each is tried both absent and
  // present without points, which with the face lacking all landmarks makes nine faces.
  for (auto region : {&platform::FaceLandmarkSet::leftEye, &platform::FaceLandmarkSet::rightEye,
                      &platform::FaceLandmarkSet::noseCrest, &platform::FaceLandmarkSet::outerLips}) {
    auto face = faceWith(kTemplate);
    (*face.landmarks).*region = std::nullopt;
    list.push_back(face);
    auto empty = faceWith(kTemplate);
    ((*empty.landmarks).*region)->normalizedPoints.clear();
    list.push_back(empty);
  }
  // Each face is tried alone, since a usable neighbour would prevent the error.
  for (const auto& face : list) {
    FakeFaceLandmarks faces;
    faces.faces = {face};
    EXPECT_EQ(messageOf([&] { faceAlignments(faces, picture(512, 512)); }), kNoFace);
  }
}

TEST(FaceAlignment, PointsThatNoSimilarityFitsAreDropped) {
  // Degenerate: every point in one place (its spread is 0; the eyes are 0 apart too).
  // Distorted: the nose far below the mouth; a small distortion still fits.
  FacePoint same[5] = {{100, 100}, {100, 100}, {100, 100}, {100, 100}, {100, 100}};
  FacePoint far[5], near[5];
  std::copy(std::begin(kTemplate), std::end(kTemplate), far);
  std::copy(std::begin(kTemplate), std::end(kTemplate), near);
  // Puts the nose tip at y = 464, well below the mouth at 371. The eyes stay 125.9 apart, so it is
  // the poor fit that drops this face and not the eye distance.
  far[2].y += 150;
  near[2].y += 20;
  for (auto* p : {&same, &far}) {
    FakeFaceLandmarks faces;
    faces.faces = {faceWith(*p)};
    EXPECT_EQ(messageOf([&] { faceAlignments(faces, picture(512, 512)); }), kNoFace);
  }
  FakeFaceLandmarks faces;
  faces.faces = {faceWith(near)};
  EXPECT_EQ(faceAlignments(faces, picture(512, 512)).size(), 1u);
}

TEST(FaceAlignment, AtMostEightFacesAndOnlyUsableOnesCount) {
  FakeFaceLandmarks faces;
  for (int i = 0; i < 8; ++i) faces.faces.push_back(faceWith(kTemplate));
  // This and the next face bring the detections to ten, yet eight are usable, so the limit must be
  // applied after the other checks.
  faces.faces.push_back(faceWith(kTemplate, 512, 512, 0.2));  // a weak detection
  faces.faces.push_back(faceWith(kTemplate, 512, 512, 0.9, 1.2));  // a profile
  EXPECT_EQ(faceAlignments(faces, picture(512, 512)).size(), 8u);
  // A ninth usable face makes the call fail with its own message; the list is not cut to eight.
  faces.faces.push_back(faceWith(kTemplate));
  EXPECT_EQ(messageOf([&] { faceAlignments(faces, picture(512, 512)); }),
            "人像较多，请缩小选区，每次最多修复8张人脸");
}

TEST(FaceAlignment, KeepsTheDetectorsOrder) {
  FacePoint moved[5];
  scaled(0.5, 100, 0, moved);
  FakeFaceLandmarks faces;
  // The half-size face comes first and needs a scale of 2. Sorting by size, or by position from
  // the left, would exchange the two results.
  faces.faces = {faceWith(moved), faceWith(kTemplate)};
  auto list = faceAlignments(faces, picture(512, 512));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NEAR(list[0].a, 2, 1e-9);
  EXPECT_NEAR(list[1].a, 1, 1e-9);
}

// Runs checkPortrait() on fakes. Tests change the pictures and faces through the shared pointers
// after SetUp() has handed them to the platform.
struct PortraitCheck : ::testing::Test {
  std::shared_ptr<fakes::FakeImageIO> images = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<FakeFaceLandmarks> faces = std::make_shared<FakeFaceLandmarks>();
  platform::Platform platform;
  void SetUp() override {
    platform.images = images;
    platform.faces = faces;
  }
  // Returns an empty ErrorInfo when the check passes, so a missing error shows up as a wrong
  // domain or description.
  platform::ErrorInfo failure(const std::string& path) {
    try {
      checkPortrait(platform, path);
    } catch (...) {
      return describeError(std::current_exception());
    }
    return {};
  }
};

TEST_F(PortraitCheck, PicturesAboveEightMillionPixelsFailBeforeDetection) {
  images->add("/big", fakes::FakePicture::solid(8'000'001, 1));
  // 4000 × 2000 is exactly 8,000,000 pixels and must still be accepted; "/big" has one more.
  images->add("/limit", fakes::FakePicture::solid(4000, 2000));
  images->add("/broken", fakes::FakePicture::headerOnly(100, 100));
  // 65500 × 65500 is 4,290,250,000 pixels, more than a signed 32-bit integer can hold, so the
  // product has to be formed in a wider type.
  images->add("/bomb", fakes::FakePicture::headerOnly(65500, 65500));
  // The points are given relative to the 4000 × 2000 picture, so the eyes keep their 125.9 pixels
  // there.
  faces->faces = {faceWith(kTemplate, 4000, 2000)};
  for (const char* path : {"/big", "/bomb", "/broken", "/missing"}) {
    auto e = failure(path);
    EXPECT_EQ(e.domain, "VantrixPortrait") << path;
    EXPECT_EQ(e.description, "人像图片无效或过大，请缩小选区") << path;
  }
  EXPECT_EQ(images->decodes(), 1);  // only the damaged one: the big ones fail from the header
  EXPECT_EQ(faces->calls, 0);
  checkPortrait(platform, "/limit");
  EXPECT_EQ(faces->calls, 1);
  EXPECT_EQ(faces->lastWidth, 4000);
}

TEST_F(PortraitCheck, DetectorFailuresBecomeTheGeneralMessage) {
  images->add("/p", fakes::FakePicture::solid(64, 64));
  faces->error = platform::PlatformError("SomeDetector", 7, "detector exploded");
  auto e = failure("/p");
  EXPECT_EQ(e.domain, "VantrixPortrait");
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.description, "本地人像修复失败，请重试或使用通用增强");
  // Errors of the portrait and super-resolution domains pass unchanged.
  faces->error.reset();
  faces->thrown = std::make_exception_ptr(CaptureFailure(platform::kSuperResolutionDomain, 1, "高清化失败"));
  EXPECT_EQ(failure("/p").description, "高清化失败");
  faces->thrown = nullptr;
  EXPECT_EQ(failure("/p").description, kNoFace);
}

}  // namespace
}  // namespace clipvane
