/*
 * Samples a face out of the input picture through the inverse of its alignment, runs the model on
 * it, then maps output pixels forward through the same alignment to pick and blend the restored
 * values. The input is only read, so several faces can be processed in turn on one output while
 * each is still sampled from the original pixels. The model's result is checked in full before the
 * first output pixel changes.
 */
#include "ImageTools/FaceRestoration.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace clipvane {
namespace {

using platform::ArrayDataType;
using platform::MultiArray;

constexpr int kFace = 512;
constexpr double kUsable = 511;  // faces points must lie in [0, 511) for the bilinear pick
constexpr double kCentreU = 256, kCentreV = 290;
constexpr double kRadiusU = 188, kRadiusV = 210;
constexpr double kFeather = 0.23;

[[noreturn]] void unfinished() { throw portraitFailure("人像修复未完成，请重试"); }

std::uint8_t toByte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

// Restored face values, 0 … 1, interleaved: index (v·512 + u)·3 + channel.
template <typename T>
void decode(const MultiArray& out, std::vector<float>& face) {
  const T* data = static_cast<const T*>(out.data());
  const auto& s = out.strides();
  for (int ch = 0; ch < 3; ++ch)
    for (int v = 0; v < kFace; ++v)
      for (int u = 0; u < kFace; ++u) {
        // Strides count elements of T, not bytes, and come from the array, so padded rows are read
        // correctly. The batch index is 0 and needs no term.
        const T value = data[ch * s[1] + v * s[2] + u * s[3]];
        // A single NaN or infinity fails the whole face.
        if (!std::isfinite(value)) unfinished();
        // Maps the model's −1 … 1 to 0 … 1: −1 gives 0, 0 gives 0.5, and anything beyond the range
        // is clamped.
        face[(static_cast<std::size_t>(v) * kFace + u) * 3 + ch] =
            static_cast<float>(std::clamp((value + T(1)) * T(0.5), T(0), T(1)));
      }
}

}  // namespace

std::int64_t reflect(std::int64_t i, std::int64_t n) {
  // A side of one pixel has period 0, which the remainder below can't divide by.
  if (n < 2) return 0;
  const std::int64_t period = 2 * n - 2;
  // A C++ remainder keeps the sign of i, hence the added period and second remainder. For n = 5
  // the period is 8: i = −1 gives 7, folded to 8 − 7 = 1, and i = 5 folds to 3.
  const std::int64_t m = ((i % period) + period) % period;
  return m < n ? m : period - m;
}

void processFace(const FaceRestorationJob& job, const FaceAlignment& t) {
  const platform::Bitmap& input = job.input;
  platform::Bitmap& output = job.output;
  const int width = input.width, height = input.height;
  // The squared scale of the alignment, needed to invert it. Alignments from faceAlignments have
  // it above kMinScale, so the divisions are by a positive number.
  const double D = t.a * t.a + t.b * t.b;
  auto inverse = [&](double u, double v, double& x, double& y) {
    x = ((u - t.tx) * t.a + (v - t.ty) * t.b) / D;
    y = ((v - t.ty) * t.a - (u - t.tx) * t.b) / D;
  };

  // Crop: bilinear samples of the un-premultiplied input, scaled to −1 … 1.
  MultiArray array({1, 3, kFace, kFace}, ArrayDataType::Float32);
  float* planes = static_cast<float*>(array.data());
  const std::size_t plane = static_cast<std::size_t>(kFace) * kFace;
  auto colour = [&](std::int64_t col, std::int64_t row, float (&c)[3]) {
    const std::uint8_t* p = input.row(static_cast<int>(row)) + static_cast<std::size_t>(col) * 4;
    // A fully transparent pixel would divide by zero below; it contributes black instead.
    if (p[3] == 0) {
      c[0] = c[1] = c[2] = 0;
      return;
    }
    // Premultiplied bytes over alpha give 0 … 1 directly, with no division by 255: 64 over an
    // alpha of 128 is 0.5.
    const float a = p[3];
    for (int ch = 0; ch < 3; ++ch) c[ch] = static_cast<float>(p[ch]) / a;
  };
  for (int v = 0; v < kFace; ++v) {
    for (int u = 0; u < kFace; ++u) {
      double x, y;
      inverse(u, v, x, y);
      // floor rather than a cast, because x may be negative: −0.25 gives pixel −1 and fraction
      // 0.75, where a cast would give pixel 0 and fraction −0.25.
      const double x0 = std::floor(x), y0 = std::floor(y);
      const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
      const auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
      // Each neighbour is reflected separately, so a face reaching past the border reads mirrored
      // pixels, not memory outside the bitmap.
      const std::int64_t c0 = reflect(ix, width), c1 = reflect(ix + 1, width);
      const std::int64_t r0 = reflect(iy, height), r1 = reflect(iy + 1, height);
      float c00[3], c10[3], c01[3], c11[3];
      colour(c0, r0, c00);
      colour(c1, r0, c10);
      colour(c0, r1, c01);
      colour(c1, r1, c11);
      const std::size_t at = static_cast<std::size_t>(v) * kFace + u;
      for (int ch = 0; ch < 3; ++ch) {
        const float value =
            (c00[ch] * (1 - fx) + c10[ch] * fx) * (1 - fy) + (c01[ch] * (1 - fx) + c11[ch] * fx) * fy;
        planes[ch * plane + at] = 2 * value - 1;
      }
    }
  }

  platform::Features outputs = job.model.predict({{"input", array}});

  auto it = outputs.find("output");
  if (it == outputs.end()) unfinished();
  const MultiArray& out = it->second;
  // decode indexes the raw data with these strides and the fixed shape, so all three are checked
  // before it runs.
  if (out.shape() != std::vector<std::int64_t>{1, 3, kFace, kFace} || out.strides().size() != 4 ||
      !out.data())
    unfinished();
  std::vector<float> face(plane * 3);
  switch (out.dataType()) {
    case ArrayDataType::Float32: decode<float>(out, face); break;
    case ArrayDataType::Float64: decode<double>(out, face); break;
    default: unfinished();
  }

  // Paste region: the face frame's corners in output pixels.
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  // The inverse keeps straight edges straight, so the extremes of the mapped square lie at its
  // corners and four points bound it.
  for (auto [u, v] : {std::pair{0.0, 0.0}, {511.0, 0.0}, {0.0, 511.0}, {511.0, 511.0}}) {
    double x, y;
    inverse(u, v, x, y);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  const double outW = output.width, outH = output.height;
  // Doubled because the output is twice the input's size, then rounded outwards; the exact test is
  // made per pixel below.
  const double colFrom = std::max(0.0, std::floor(2 * minX)), colTo = std::min(outW - 1, std::ceil(2 * maxX));
  const double rowFrom = std::max(0.0, std::floor(2 * minY)), rowTo = std::min(outH - 1, std::ceil(2 * maxY));
  // A face wholly outside the picture changes nothing. Comparing as doubles first keeps the int
  // casts below within the picture.
  if (!(colFrom <= colTo) || !(rowFrom <= rowTo)) return;

  auto F = [&](int u, int v, int ch) { return face[(static_cast<std::size_t>(v) * kFace + u) * 3 + ch]; };
  for (int oy = static_cast<int>(rowFrom); oy <= static_cast<int>(rowTo); ++oy) {
    std::uint8_t* row = output.row(oy);
    // Pixel centres are aligned between the two sizes: output rows 0 and 1 map to input −0.25 and
    // 0.25, on either side of row 0's centre.
    const double sy = (oy + 0.5) * 0.5 - 0.5;
    for (int ox = static_cast<int>(colFrom); ox <= static_cast<int>(colTo); ++ox) {
      const double sx = (ox + 0.5) * 0.5 - 0.5;
      const double u = t.a * sx - t.b * sy + t.tx;
      const double v = t.b * sx + t.a * sy + t.ty;
      // Staying below 511 keeps iu + 1 and iv + 1 at 511 or less, the last index of the face.
      if (!(u >= 0 && u < kUsable && v >= 0 && v < kUsable)) continue;
      // Distance from the ellipse's centre, scaled so that its edge is at 1. The weight is full up
      // to r = 0.77 and reaches 0 at the edge.
      const double r = std::hypot((u - kCentreU) / kRadiusU, (v - kCentreV) / kRadiusV);
      const float s = std::clamp(static_cast<float>((1 - r) / kFeather), 0.0f, 1.0f);
      // The cubic is flat at both ends, so the blend starts and stops without a visible crease; s
      // = 0.25 gives about 0.156.
      const float w = s * s * (3 - 2 * s);
      if (w <= 0) continue;
      const int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
      const float fu = static_cast<float>(u - iu), fv = static_cast<float>(v - iv);
      std::uint8_t* p = row + static_cast<std::size_t>(ox) * 4;
      const float alpha = p[3];
      for (int ch = 0; ch < 3; ++ch) {
        const float value = (F(iu, iv, ch) * (1 - fu) + F(iu + 1, iv, ch) * fu) * (1 - fv) +
                            (F(iu, iv + 1, ch) * (1 - fu) + F(iu + 1, iv + 1, ch) * fu) * fv;
        // Multiplying by the pixel's own alpha makes the restored value premultiplied like the
        // byte it replaces: 0.5 at alpha 200 is 100. The alpha byte itself stays unchanged.
        p[ch] = toByte(alpha * value * w + static_cast<float>(p[ch]) * (1 - w));
      }
    }
  }
}

}  // namespace clipvane
