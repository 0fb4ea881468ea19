// dlib face landmarks and the OpenCV subject mask on real pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>

#include "Platform/FaceLandmarks.h"
#include "Platform/ForegroundMask.h"
#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform {
namespace {

constexpr const char* kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// Any failure gives an empty bitmap instead of a null pointer, so callers need no check of their
// own before passing it on.
Bitmap decode(const std::string& path) {
  auto source = linux_impl::makeVipsImageIO()->sourceAtPath(path);
  auto image = source ? source->image() : nullptr;
  if (!image) return {};
  return image->bitmap(PixelLayout::RGBA, true).value_or(Bitmap{});
}

// The region must have points: with none the division gives NaN, and comparisons with it are
// false.
double meanX(const FaceLandmarkRegion& r) {
  double sum = 0;
  for (const auto& p : r.normalizedPoints) sum += p.x;
  return sum / static_cast<double>(r.normalizedPoints.size());
}

TEST(DlibFaceLandmarks, FindsTheFaceOfAPortraitWithItsRegions) {
  ASSERT_TRUE(std::filesystem::exists(kPhoto)) << "scripts/setup installs python3-skimage";
  const Bitmap photo = decode(kPhoto);
  auto faces = linux_impl::makeDlibFaceLandmarks()->detect(photo);
  std::vector<FaceObservation> clear;
  for (const auto& f : faces)
    if (f.confidence > 0.5) clear.push_back(f);
  // One clear face; the detector's weak extra finds on the suit stay below 0.5.
  ASSERT_EQ(clear.size(), 1u);
  const auto& face = clear[0];
  // Much stricter than the filter above, so a drop in the detector's certainty is noticed before
  // the face is lost.
  EXPECT_GT(face.confidence, 0.95);
  ASSERT_TRUE(face.yaw.has_value());
  EXPECT_LT(std::fabs(*face.yaw), 0.2);
  // The face is around (222, 125) from the top-left of the 512 × 512 photograph.
  const auto& box = face.boundingBox;
  // Box coordinates run from 0 to 1 with the origin at the bottom left, so y is flipped to count
  // from the top. With y 0.6 and height 0.3 the centre is at 0.75, which gives 512 × 0.25 = 128.
  const double cx = 512 * (box.x + box.width / 2), cy = 512 * (1 - box.y - box.height / 2);
  EXPECT_NEAR(cx, 222, 25);
  EXPECT_NEAR(cy, 125, 30);
  ASSERT_TRUE(face.landmarks.has_value());
  const auto& marks = *face.landmarks;
  // Regions are optional; stopping here keeps the lines below from dereferencing a missing one.
  ASSERT_TRUE(marks.leftEye && marks.rightEye && marks.outerLips && marks.noseCrest);
  // The counts follow dlib's 68-point layout: six points for an eye, twelve for the outer lips,
  // four along the bridge of the nose.
  EXPECT_EQ(marks.leftEye->normalizedPoints.size(), 6u);
  EXPECT_EQ(marks.rightEye->normalizedPoints.size(), 6u);
  EXPECT_EQ(marks.outerLips->normalizedPoints.size(), 12u);
  EXPECT_EQ(marks.noseCrest->normalizedPoints.size(), 4u);
  // The subject's left eye is on the picture's right; eyes above the mouth (bottom-left
  // origin: larger y is higher).
  EXPECT_GT(meanX(*marks.leftEye), meanX(*marks.rightEye));
  EXPECT_GT(marks.leftEye->normalizedPoints[0].y, marks.outerLips->normalizedPoints[0].y);
}

TEST(DlibFaceLandmarks, APictureWithoutFacesHasNoConfidentFace) {
  Bitmap plain = Bitmap::make(300, 200, PixelLayout::RGBA);
  // A repeating pattern of colour values with opaque alpha: byte 40 becomes 280 - 251 = 29.
  // Finding nothing passes too, as does a weak find below 0.5.
  for (std::size_t i = 0; i < plain.pixels.size(); ++i) plain.pixels[i] = (i % 4 == 3) ? 255 : (i * 7) % 251;
  for (const auto& f : linux_impl::makeDlibFaceLandmarks()->detect(plain)) EXPECT_LT(f.confidence, 0.5);
}

// Seeds of a rough guess: the boxes probable subject, a band round them probable
// background, the rest sure background.
SubjectSeeds roughSeeds(int width, int height, const std::vector<std::array<int, 4>>& boxes, int margin) {
  SubjectSeeds seeds{width, height, std::vector<SubjectSeed>(static_cast<std::size_t>(width) * height, SubjectSeed::Background)};
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& b : boxes) {
      const int grow = pass == 0 ? margin : -margin / 2;
      for (int y = std::max(0, b[1] - grow); y < std::min(height, b[3] + grow); ++y)
        for (int x = std::max(0, b[0] - grow); x < std::min(width, b[2] + grow); ++x)
          seeds.seeds[static_cast<std::size_t>(y) * width + x] =
              pass == 0 ? SubjectSeed::ProbableBackground : SubjectSeed::ProbableForeground;
    }
  return seeds;
}

TEST(OpenCvForeground, RefinementSettlesARoughGuessOnThePicturesEdges) {
  auto masker = linux_impl::makeOpenCvForegroundMasker();
  EXPECT_TRUE(masker->available());
  Bitmap picture = Bitmap::make(1200, 800, PixelLayout::RGBA);
  auto paint = [&](int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int k = 0; k < 3; ++k) picture.row(y)[4 * x + k] = c[k];
  };
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
  paint(0, 0, 1200, 800, {240, 240, 240});
  paint(100, 100, 400, 500, {200, 30, 30});
  paint(700, 200, 1000, 400, {30, 30, 200});
  // The guess is 40 pixels off every edge, as a mask of a 320-pixel map is.
  auto coverage = masker->refine(picture, roughSeeds(1200, 800, {{100, 100, 400, 500}, {700, 200, 1000, 400}}, 40));
  ASSERT_EQ(coverage.size(), 1200u * 800u);
  const auto at = [&](int x, int y) { return coverage[static_cast<std::size_t>(y) * 1200 + x]; };
  std::size_t wrong = 0;
  for (int y = 0; y < 800; ++y)
    for (int x = 0; x < 1200; ++x) {
      const bool inside = (x >= 100 && x < 400 && y >= 100 && y < 500) || (x >= 700 && x < 1000 && y >= 200 && y < 400);
      wrong += (at(x, y) >= 128) != inside;
    }
  EXPECT_LT(wrong, 2000u);  // of 180,000 subject pixels: the edges are found
  EXPECT_EQ(at(250, 300), 255);
  EXPECT_EQ(at(850, 300), 255);
  EXPECT_EQ(at(600, 650), 0);
  EXPECT_EQ(at(70, 300), 0);  // inside the guess's band, outside the subject

  // Only the instances asked for keep their pixels.
  ForegroundInstanceMask mask{1200, 800, std::vector<std::uint16_t>(1200 * 800, 0), {1, 2}};
  for (int y = 100; y < 500; ++y)
    for (int x = 100; x < 400; ++x) mask.labels[static_cast<std::size_t>(y) * 1200 + x] = 1;
  for (int y = 200; y < 400; ++y)
    for (int x = 700; x < 1000; ++x) mask.labels[static_cast<std::size_t>(y) * 1200 + x] = 2;
  Bitmap one = masker->maskedImage(mask, {2}, picture);
  EXPECT_EQ(one.row(300)[4 * 850 + 3], 255);
  EXPECT_EQ(one.row(300)[4 * 850 + 2], 200);
  EXPECT_EQ(one.row(300)[4 * 250 + 3], 0);
}

TEST(OpenCvForeground, SeedsWithoutSubjectOrWithoutBackground) {
  Bitmap plain = Bitmap::make(640, 480, PixelLayout::RGBA);
  std::fill(plain.pixels.begin(), plain.pixels.end(), 200);
  auto masker = linux_impl::makeOpenCvForegroundMasker();
  const std::size_t count = 640u * 480u;
  // Nothing can be subject: nothing is covered.
  auto none = masker->refine(plain, {640, 480, std::vector<SubjectSeed>(count, SubjectSeed::ProbableBackground)});
  ASSERT_EQ(none.size(), count);
  EXPECT_EQ(std::count(none.begin(), none.end(), 0), static_cast<std::ptrdiff_t>(count));
  // Everything subject, nothing to learn the background from: all covered.
  auto all = masker->refine(plain, {640, 480, std::vector<SubjectSeed>(count, SubjectSeed::ProbableForeground)});
  EXPECT_EQ(std::count(all.begin(), all.end(), 255), static_cast<std::ptrdiff_t>(count));
  // Seeds of another size are refused.
  EXPECT_THROW(masker->refine(plain, {64, 48, std::vector<SubjectSeed>(64 * 48, SubjectSeed::Foreground)}),
               PlatformError);
}

}  // namespace
}  // namespace clipvane::platform
