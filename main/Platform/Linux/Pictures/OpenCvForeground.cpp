// Foreground subjects on OpenCV: GrabCut settles the edges of a first guess of the
// subject on the picture's colours.
//
// The segmentation runs on a reduced copy (GrabCut's graph cut grows faster than the
// picture), and its mask is brought back to full size with a guided filter, which
// snaps the edges to the full-size picture's own edges. The filter's coefficients are
// found on the reduced copy and applied to the full-size picture row by row (the fast
// form of the filter): full-size planes of floats would take a 12-megapixel picture's
// cut-out past half a gigabyte.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Platform/Error.h"
#include "Platform/ForegroundMask.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kErrorDomain = kForegroundMaskErrorDomain;
constexpr double kWorkArea = 300'000;  // pixels of the reduced copy
// One pass: from a seed this close, more passes moved no picture of the test set by
// more than 0.02 of its IoU, and each costs as much as the model's run.
constexpr int kGrabCutIterations = 1;
// GrabCut models each side with five colour clusters: fewer samples cannot be modelled.
constexpr int kLeastSamples = 5;

static_assert(static_cast<int>(SubjectSeed::Background) == cv::GC_BGD &&
              static_cast<int>(SubjectSeed::Foreground) == cv::GC_FGD &&
              static_cast<int>(SubjectSeed::ProbableBackground) == cv::GC_PR_BGD &&
              static_cast<int>(SubjectSeed::ProbableForeground) == cv::GC_PR_FGD,
              "seeds are GrabCut's mask values");

cv::Mat rgbaView(const Bitmap& picture) {
  return cv::Mat(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.pixels.data()),
                 picture.bytesPerRow);
}

// The guided filter's coefficients (single-channel guide): the mask `input` is
// a·guide + b locally; a and b are returned smoothed, so that they can be applied to a
// larger copy of the guide.
void guidedCoefficients(const cv::Mat& guide, const cv::Mat& input, int radius, double eps, cv::Mat& a,
                        cv::Mat& b) {
  cv::Mat I, p;
  guide.convertTo(I, CV_32F);
  input.convertTo(p, CV_32F);
  const cv::Size window(2 * radius + 1, 2 * radius + 1);
  auto mean = [&](const cv::Mat& m) {
    cv::Mat out;
    cv::boxFilter(m, out, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REFLECT);
    return out;
  };
  cv::Mat meanI = mean(I), meanP = mean(p);
  cv::Mat varI = mean(I.mul(I)) - meanI.mul(meanI);
  cv::Mat covIP = mean(I.mul(p)) - meanI.mul(meanP);
  cv::Mat rawA = covIP / (varI + eps);
  cv::Mat rawB = meanP - rawA.mul(meanI);
  a = mean(rawA);
  b = mean(rawB);
}

// Grey of a premultiplied RGBA pixel, as cv::COLOR_RGB2GRAY weighs it.
inline float grey(const std::uint8_t* p, bool bgra) {
  const float r = p[bgra ? 2 : 0], g = p[1], b = p[bgra ? 0 : 2];
  return 0.299f * r + 0.587f * g + 0.114f * b;
}

class OpenCvForegroundMasker final : public ForegroundMasker {
 public:
  bool available() const override { return true; }

  std::vector<std::uint8_t> refine(const Bitmap& picture, const SubjectSeeds& seeds) override {
    if (seeds.width != picture.width || seeds.height != picture.height ||
        seeds.seeds.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height))
      throw PlatformError(kErrorDomain, 2, "主体蒙版与图片尺寸不符");
    if (picture.width <= 0 || picture.height <= 0) return {};
    try {
      return segment(picture, seeds);
    } catch (const cv::Exception& e) {
      throw PlatformError(kErrorDomain, 1, std::string("主体识别失败：") + e.what());
    }
  }

  Bitmap maskedImage(const ForegroundInstanceMask& mask, const std::vector<int>& instances,
                     const Bitmap& picture) override {
    if (mask.width != picture.width || mask.height != picture.height ||
        mask.labels.size() != static_cast<std::size_t>(mask.width) * mask.height)
      throw PlatformError(kErrorDomain, 2, "主体蒙版与图片尺寸不符");
    int top = 0;
    for (int i : instances) top = std::max(top, i);
    std::vector<bool> keep(static_cast<std::size_t>(top) + 1, false);
    for (int i : instances)
      if (i > 0) keep[static_cast<std::size_t>(i)] = true;

    Bitmap out = Bitmap::make(picture.width, picture.height, PixelLayout::RGBA, true);
    const bool bgra = picture.layout == PixelLayout::BGRA;
    for (int y = 0; y < picture.height; ++y) {
      const std::uint8_t* src = picture.row(y);
      std::uint8_t* dst = out.row(y);
      const std::uint16_t* label = mask.labels.data() + static_cast<std::size_t>(y) * mask.width;
      for (int x = 0; x < picture.width; ++x) {
        const std::uint16_t l = label[x];
        if (l == 0 || l > top || !keep[l]) continue;
        const std::uint8_t* p = src + 4 * x;
        std::uint8_t* q = dst + 4 * x;
        q[0] = bgra ? p[2] : p[0];
        q[1] = p[1];
        q[2] = bgra ? p[0] : p[2];
        q[3] = p[3];
      }
    }
    return out;
  }


 private:
  static std::vector<std::uint8_t> segment(const Bitmap& picture, const SubjectSeeds& seeds) {
    const int width = picture.width, height = picture.height;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const cv::Mat full = rgbaView(picture);
    const double area = static_cast<double>(count);
    const double scale = std::min(1.0, std::sqrt(kWorkArea / area));
    const cv::Size size(std::max(1, static_cast<int>(std::lround(width * scale))),
                        std::max(1, static_cast<int>(std::lround(height * scale))));
    cv::Mat workRgba;
    if (scale < 1.0) cv::resize(full, workRgba, size, 0, 0, cv::INTER_AREA);
    else workRgba = full;
    cv::Mat work, workAlpha;
    cv::cvtColor(workRgba, work, picture.layout == PixelLayout::BGRA ? cv::COLOR_BGRA2BGR : cv::COLOR_RGBA2BGR);
    cv::extractChannel(workRgba, workAlpha, 3);

    const cv::Mat fullSeeds(height, width, CV_8U,
                            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(seeds.seeds.data())));
    cv::Mat mask;
    if (scale < 1.0) cv::resize(fullSeeds, mask, size, 0, 0, cv::INTER_NEAREST);
    else mask = fullSeeds.clone();
    // What is transparent is no subject.
    mask.setTo(cv::GC_BGD, workAlpha == 0);

    const cv::Mat subject = (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
    const int subjectSamples = cv::countNonZero(subject);
    if (subjectSamples == 0) return std::vector<std::uint8_t>(count, 0);
    cv::Mat foreground;
    // A picture that is nearly all subject, or nearly all background, leaves GrabCut
    // nothing to learn the other side from: the guess stands.
    if (subjectSamples >= kLeastSamples && static_cast<int>(mask.total()) - subjectSamples >= kLeastSamples) {
      cv::Mat bgdModel, fgdModel;
      cv::grabCut(work, mask, cv::Rect(), bgdModel, fgdModel, kGrabCutIterations, cv::GC_INIT_WITH_MASK);
      foreground = (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
      cv::morphologyEx(foreground, foreground, cv::MORPH_OPEN,
                       cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    } else {
      foreground = subject;
    }

    // Back to full size: the guided filter on the reduced copy, applied to the
    // full-size grey picture.
    cv::Mat guide;
    cv::cvtColor(work, guide, cv::COLOR_BGR2GRAY);
    cv::Mat a, b;
    guidedCoefficients(guide, foreground, 2, 0.01 * 255 * 255, a, b);
    std::vector<std::uint8_t> coverage(count);
    const bool bgra = picture.layout == PixelLayout::BGRA;
    // Bilinear positions in the reduced copy of the full-size columns and rows.
    struct Linear {
      int first, second;
      float t;
    };
    auto taps = [](int n, int m) {
      std::vector<Linear> out(static_cast<std::size_t>(m));
      const double s = static_cast<double>(n) / m;
      for (int k = 0; k < m; ++k) {
        const double at = std::clamp((k + 0.5) * s - 0.5, 0.0, static_cast<double>(n - 1));
        const int first = static_cast<int>(at);
        out[static_cast<std::size_t>(k)] = {first, std::min(first + 1, n - 1), static_cast<float>(at - first)};
      }
      return out;
    };
    const auto columns = taps(size.width, width), rows = taps(size.height, height);
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& range) {
      for (int y = range.start; y < range.end; ++y) {
        const Linear& r = rows[static_cast<std::size_t>(y)];
        const float* a0 = a.ptr<float>(r.first);
        const float* a1 = a.ptr<float>(r.second);
        const float* b0 = b.ptr<float>(r.first);
        const float* b1 = b.ptr<float>(r.second);
        const std::uint8_t* p = picture.row(y);
        std::uint8_t* out = coverage.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x, p += 4) {
          if (p[3] == 0) {
            out[x] = 0;
            continue;
          }
          const Linear& c = columns[static_cast<std::size_t>(x)];
          auto lerp = [&](const float* u, const float* v) {
            const float top = u[c.first] + c.t * (u[c.second] - u[c.first]);
            const float bottom = v[c.first] + c.t * (v[c.second] - v[c.first]);
            return top + r.t * (bottom - top);
          };
          const float q = lerp(a0, a1) * grey(p, bgra) + lerp(b0, b1);
          out[x] = static_cast<std::uint8_t>(std::clamp(q, 0.0f, 255.0f) + 0.5f);
        }
      }
    });
    return coverage;
  }
};

}  // namespace

std::shared_ptr<ForegroundMasker> makeOpenCvForegroundMasker() {
  return std::make_shared<OpenCvForegroundMasker>();
}

}  // namespace clipvane::platform::linux_impl
