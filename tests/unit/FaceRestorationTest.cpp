// Cropping, decoding and blending of one face, with scripted face models.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ImageTools/FaceRestoration.h"
#include "Protocol/Errors.h"

namespace clipvane {
namespace {

using platform::ArrayDataType;
using platform::Bitmap;
using platform::MultiArray;

// Stands in for a face model: it keeps the input it was given, so a test can inspect the crop, and
// answers with whatever the test's function returns.
class ScriptedModel : public platform::Model {
 public:
  explicit ScriptedModel(std::function<platform::Features(const MultiArray&)> answer)
      : answer_(std::move(answer)) {}
  platform::Features predict(const platform::Features& inputs) override {
    // Stored before answering, so the answer function and the test see the same input. The at call
    // throws if the caller names its input differently.
    seen = inputs.at("input");
    return answer_(seen);
  }
  // Holds the input of the latest call.
  MultiArray seen;

 private:
  std::function<platform::Features(const MultiArray&)> answer_;
};

// A model answering the same value everywhere (face values run from −1 to 1).
platform::Features constant(double value, ArrayDataType type = ArrayDataType::Float32,
                            std::vector<std::int64_t> shape = {1, 3, 512, 512}) {
  MultiArray out(shape, type);
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  // Fills the elements in storage order, which is enough because they are all equal. The default
  // shape has 3 · 512 · 512 = 786,432 of them. For Float16 neither branch applies and nothing is
  // written; that type serves only to be refused.
  for (std::int64_t i = 0; i < count; ++i) {
    if (type == ArrayDataType::Float64) static_cast<double*>(out.data())[i] = value;
    else if (type == ArrayDataType::Float32) static_cast<float*>(out.data())[i] = static_cast<float>(value);
  }
  return {{"output", out}};
}

Bitmap filled(int width, int height, std::array<std::uint8_t, 4> rgba) {
  Bitmap b = Bitmap::make(width, height, platform::PixelLayout::RGBA);
  for (std::size_t i = 0; i < b.pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) b.pixels[i + c] = rgba[c];
  return b;
}

// The four stored bytes of one pixel, with colour as it stands in the bitmap, premultiplied by
// alpha.
std::array<int, 4> at(const Bitmap& b, int x, int y) {
  const std::uint8_t* p = b.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// Output pixel (512, 580) of a 1024 × 1024 result has face point (256, 290), the
// ellipse centre, under this alignment.
constexpr FaceAlignment kCentred{1, 0, 0.25, 0.25};

// Returns the error's description, or an empty string if nothing was thrown, which matches none of
// the expected messages.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return describeError(std::current_exception()).description;
  }
  return "";
}

// Positions repeat with period 2(n − 1), since the border pixel is not doubled. For n = 5 that is
// 8: 12 becomes 4, and −9 becomes 7, which mirrors to 8 − 7 = 1. Sizes 1 and 0 would give a period
// of zero or less, so they need their own answer, 0.
TEST(FaceRestoration, ReflectMirrorsWithoutRepeatingTheBorder) {
  struct Case {
    std::int64_t i, n, expected;
  } cases[] = {{-1, 5, 1}, {5, 5, 3}, {0, 5, 0}, {4, 5, 4}, {12, 5, 4}, {-9, 5, 1},
               {-1, 2, 1}, {2, 2, 0}, {7, 1, 0}, {-3, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(reflect(c.i, c.n), c.expected) << c.i << " in " << c.n;
}

TEST(FaceRestoration, TheEllipseCentreGetsTheRestoredColourAndOutsideKeepsTheBackground) {
  // The output has twice the input's size. Output column 512 therefore lies at input 512.5 / 2 −
  // 0.5 = 255.75, and the alignment's shift of 0.25 makes it face column 256.
  const Bitmap input = filled(512, 512, {50, 60, 70, 255});
  Bitmap output = filled(1024, 1024, {10, 20, 30, 255});
  // Colour is premultiplied, so a fully transparent pixel must have zero colour too. It has to
  // come out unchanged, although the restored colour applies at this spot.
  output.row(580)[4 * 600 + 3] = 0;  // transparent background near the centre
  output.row(580)[4 * 600 + 0] = 0;
  output.row(580)[4 * 600 + 1] = 0;
  output.row(580)[4 * 600 + 2] = 0;
  output.row(570)[4 * 600 + 3] = 128;  // half transparent (colour premultiplied)
  // The red 10 of the background at half alpha: 10 · 128 / 255 ≈ 5.
  output.row(570)[4 * 600 + 0] = 5;
  ScriptedModel model([](const MultiArray&) { return constant(0.5); });  // restored value 0.75
  processFace({input, model, output}, kCentred);
  // A model value of 0.5 maps to (0.5 + 1) / 2 = 0.75, and 0.75 · 255 = 191.25 is stored as 191.
  EXPECT_EQ(at(output, 512, 580), (std::array<int, 4>{191, 191, 191, 255}));
  EXPECT_EQ(at(output, 600, 580), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(output, 600, 570)[0], 96);  // 128 · 0.75
  EXPECT_EQ(at(output, 600, 570)[3], 128);
  // Outside the ellipse (r ≥ 1) and outside the face frame nothing changes.
  EXPECT_EQ(at(output, 512, 10), (std::array<int, 4>{10, 20, 30, 255}));
  EXPECT_EQ(at(output, 100, 1000), (std::array<int, 4>{10, 20, 30, 255}));
  EXPECT_EQ(at(output, 1020, 1020), (std::array<int, 4>{10, 20, 30, 255}));
  // On the feathered edge the two mix.
  const int edge = at(output, 512 + 2 * 170, 580)[0];
  // Only the bounds are checked, 10 for the background and 191 for the restored colour, so the
  // exact curve of the feathering is left open.
  EXPECT_GT(edge, 10);
  EXPECT_LT(edge, 191);
}

TEST(FaceRestoration, OutputsOutsideTheRangeAreClamped) {
  const Bitmap input = filled(512, 512, {50, 60, 70, 255});
  // 5.0 would map to (5 + 1) / 2 = 3 and −5.0 to −2, both beyond what a byte can hold without
  // clamping.
  for (auto [value, expected] : {std::pair{5.0, 255}, {-5.0, 0}}) {
    Bitmap output = filled(1024, 1024, {10, 20, 30, 255});
    // The init-capture is needed because a lambda cannot capture a structured binding before
    // C++20. Float64 also covers the second element type.
    ScriptedModel model([v = value](const MultiArray&) { return constant(v, ArrayDataType::Float64); });
    processFace({input, model, output}, kCentred);
    EXPECT_EQ(at(output, 512, 580)[1], expected);
  }
}

TEST(FaceRestoration, OutputIsReadThroughItsStrides) {
  // Column-major planes holding −1 left of u = 256 and 1 from there on.
  auto storage = std::make_shared<std::vector<std::byte>>(3 * 512 * 512 * sizeof(double));
  auto* data = reinterpret_cast<double*>(storage->data());
  // Strides count elements, not bytes: a step in v moves by 1 and a step in u by 512, the reverse
  // of the usual row order.
  const std::vector<std::int64_t> strides{3 * 512 * 512, 512 * 512, 1, 512};
  for (int ch = 0; ch < 3; ++ch)
    for (int v = 0; v < 512; ++v)
      for (int u = 0; u < 512; ++u) data[ch * strides[1] + v * strides[2] + u * strides[3]] = u < 256 ? -1 : 1;
  MultiArray out({1, 3, 512, 512}, strides, ArrayDataType::Float64, storage);
  ScriptedModel model([&](const MultiArray&) { return platform::Features{{"output", out}}; });
  const Bitmap input = filled(512, 512, {50, 60, 70, 255});
  Bitmap output = filled(1024, 1024, {10, 20, 30, 255});
  processFace({input, model, output}, kCentred);
  EXPECT_EQ(at(output, 512, 580)[0], 255);  // u = 256 exactly
  // Twelve output pixels left of 512 are six face columns, so u = 250. Code that ignored the
  // strides would swap u and v, read column 290 and give 255 here.
  EXPECT_EQ(at(output, 500, 580)[0], 0);    // u = 250
}

TEST(FaceRestoration, TheCropMirrorsPixelsBeyondTheBorderAndTurnsTransparentIntoBlack) {
  // Red grows with x; the face frame starts 100 pixels left of the picture.
  Bitmap input = filled(300, 300, {0, 0, 0, 255});
  // The cast wraps after x = 255, so the checks below stay with source columns under that.
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) input.row(y)[4 * x] = static_cast<std::uint8_t>(x);
  input.row(40)[4 * 30 + 3] = 0;  // transparent
  input.row(40)[4 * 30 + 0] = 0;
  Bitmap output = filled(600, 600, {0, 0, 0, 255});
  ScriptedModel model([](const MultiArray&) { return constant(0); });
  // The shift of 100 puts picture column x at crop column x + 100.
  processFace({input, model, output}, FaceAlignment{1, 0, 100, 0});

  const float* red = static_cast<const float*>(model.seen.data());
  // The input is stored plane by plane, so the first 512 · 512 floats are red.
  auto crop = [&](int u, int v) { return red[v * 512 + u]; };
  // Bytes map to the model's range by 2 · (c / 255) − 1, so black is −1 and 255 is 1.
  EXPECT_FLOAT_EQ(crop(90, 5), 2 * (10.0f / 255) - 1);   // x = −10 mirrors to 10
  EXPECT_FLOAT_EQ(crop(99, 5), 2 * (1.0f / 255) - 1);    // x = −1 mirrors to 1
  EXPECT_FLOAT_EQ(crop(100, 5), 2 * (0.0f / 255) - 1);   // x = 0
  EXPECT_FLOAT_EQ(crop(120, 5), 2 * (20.0f / 255) - 1);  // inside
  EXPECT_FLOAT_EQ(crop(130, 40), -1);                    // the transparent pixel
  // With 300 columns the mirror period is 2 · 299 = 598, and 598 − 400 = 198.
  EXPECT_FLOAT_EQ(crop(500, 5), 2 * (198.0f / 255) - 1); // x = 400 mirrors to 198
  // Between pixels the sample is bilinear.
  ScriptedModel half([](const MultiArray&) { return constant(0); });
  processFace({input, half, output}, FaceAlignment{1, 0, 99.5, 0});
  const float* red2 = static_cast<const float*>(half.seen.data());
  // Crop column 150 lies at x = 150 − 99.5 = 50.5, halfway between the reds 50 and 51.
  EXPECT_NEAR(red2[5 * 512 + 150], 2 * (50.5f / 255) - 1, 1e-6);
}

// At the centre the face covers fully what was there, so the last one decides. Running both orders
// rules out a result that merely favours the lighter or the darker face.
TEST(FaceRestoration, LaterFacesBlendOverEarlierOnes) {
  const Bitmap input = filled(512, 512, {50, 60, 70, 255});
  ScriptedModel dark([](const MultiArray&) { return constant(-0.5); });  // 0.25 → 64
  ScriptedModel light([](const MultiArray&) { return constant(0.5); });  // 0.75 → 191
  Bitmap a = filled(1024, 1024, {10, 20, 30, 255});
  processFace({input, dark, a}, kCentred);
  processFace({input, light, a}, kCentred);
  Bitmap b = filled(1024, 1024, {10, 20, 30, 255});
  processFace({input, light, b}, kCentred);
  processFace({input, dark, b}, kCentred);
  EXPECT_EQ(at(a, 512, 580)[0], 191);
  EXPECT_EQ(at(b, 512, 580)[0], 64);
}

TEST(FaceRestoration, UnusableOutputsFailTheFace) {
  const Bitmap input = filled(64, 64, {50, 60, 70, 255});
  // Stored as functions so that an array is built only when its case runs.
  std::vector<std::function<platform::Features()>> answers = {
      [] { return constant(NAN); },
      [] {
        auto f = constant(0);
        // One infinite value among 786,432, at row 24, column 57 of the first plane, is enough to
        // fail the face, so a check that only samples the output would miss it.
        static_cast<float*>(f["output"].data())[12345] = INFINITY;
        return f;
      },
      [] { return constant(0, ArrayDataType::Float32, {1, 3, 256, 256}); },
      [] { return constant(0, ArrayDataType::Float16); },
      [] { return platform::Features{{"other", constant(0)["output"]}}; },
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ScriptedModel model([&](const MultiArray&) { return answers[i](); });
    Bitmap output = filled(128, 128, {10, 20, 30, 255});
    EXPECT_EQ(failureOf([&] { processFace({input, model, output}, FaceAlignment{4, 0, 0, 0}); }),
              "人像修复未完成，请重试")
        << i;
  }
  // The model's own error passes unchanged.
  ScriptedModel broken([](const MultiArray&) -> platform::Features {
    throw platform::PlatformError("Runtime", 5, "bad input");
  });
  Bitmap output = filled(128, 128, {10, 20, 30, 255});
  // A failure inside predict keeps its own description, unlike the general message for a bad
  // output above.
  EXPECT_EQ(failureOf([&] { processFace({input, broken, output}, FaceAlignment{4, 0, 0, 0}); }), "bad input");
}

}  // namespace
}  // namespace clipvane
