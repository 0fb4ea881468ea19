// Foreground subjects on OpenCV: GrabCut seeded from the picture's border, the
// subjects being the connected parts of its foreground that are not too small.
//
// The border is taken as background (a subject that is cut out of a larger picture
// rarely touches every edge). Pixels whose colour is far from every colour of the
// border start as probable foreground, the rest as probable background; GrabCut then
// settles the boundary. The segmentation runs on a reduced copy (GrabCut's graph cut
// grows faster than the picture) and its mask is brought back to full size with a
// guided filter, which snaps the edges to the full-size picture's own edges.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "Platform/Error.h"
#include "Platform/ForegroundMask.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kErrorDomain = "ClipvaneForegroundMask";
constexpr double kWorkArea = 300'000;        // pixels of the reduced copy
constexpr double kBorderFraction = 0.02;     // width of the background seed band
constexpr double kDistinctColour = 12.0;     // CIELAB distance from every border colour
constexpr double kMinInstanceFraction = 0.002;  // of the picture's area
constexpr int kBorderClusters = 8;
constexpr int kGrabCutIterations = 4;

// Edge-aware smoothing of `input` steered by the grey picture `guide` (the guided filter
// with a single-channel guide): the mask follows the picture's edges when it is brought
// back to full size. Written here because the contrib module that ships it drags image
// codecs and GDAL into every start of the tool.
cv::Mat guidedFilter(const cv::Mat& guide, const cv::Mat& input, int radius, double eps) {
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
  cv::Mat a = covIP / (varI + eps);
  cv::Mat b = meanP - a.mul(meanI);
  cv::Mat q = mean(a).mul(I) + mean(b);
  cv::Mat out;
  q.convertTo(out, input.type());
  return out;
}

cv::Mat toBgr(const Bitmap& picture) {
  cv::Mat rgba(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.pixels.data()),
               picture.bytesPerRow);
  cv::Mat bgr;
  cv::cvtColor(rgba, bgr, picture.layout == PixelLayout::BGRA ? cv::COLOR_BGRA2BGR : cv::COLOR_RGBA2BGR);
  return bgr;
}

cv::Mat alphaOf(const Bitmap& picture) {
  cv::Mat rgba(picture.height, picture.width, CV_8UC4, const_cast<std::uint8_t*>(picture.pixels.data()),
               picture.bytesPerRow);
  cv::Mat alpha;
  cv::extractChannel(rgba, alpha, 3);
  return alpha;
}

// The main colours (CIELAB) of the pixels under `where`.
std::vector<cv::Vec3f> colourClusters(const cv::Mat& lab, const cv::Mat& where, int clusters) {
  std::vector<cv::Vec3f> samples;
  samples.reserve(static_cast<std::size_t>(cv::countNonZero(where)));
  for (int y = 0; y < lab.rows; ++y) {
    const auto* l = lab.ptr<cv::Vec3f>(y);
    const auto* m = where.ptr<std::uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x)
      if (m[x]) samples.push_back(l[x]);
  }
  if (samples.empty()) return {};
  cv::Mat data(static_cast<int>(samples.size()), 3, CV_32F, samples.data());
  const int k = std::min<int>(clusters, data.rows);
  cv::Mat labels, centres;
  cv::kmeans(data, k, labels, cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.5), 2,
             cv::KMEANS_PP_CENTERS, centres);
  std::vector<cv::Vec3f> out;
  for (int c = 0; c < centres.rows; ++c)
    out.emplace_back(centres.at<float>(c, 0), centres.at<float>(c, 1), centres.at<float>(c, 2));
  return out;
}

float nearest(const cv::Vec3f& colour, const std::vector<cv::Vec3f>& centres) {
  float best = 1e9f;
  for (const auto& c : centres) best = std::min(best, static_cast<float>(cv::norm(colour - c)));
  return best;
}

// Distance of every pixel (CIELAB, float) to the nearest of the background colours.
cv::Mat distanceToColours(const cv::Mat& lab, const std::vector<cv::Vec3f>& centres) {
  cv::Mat distance(lab.size(), CV_32F);
  for (int y = 0; y < lab.rows; ++y) {
    const auto* l = lab.ptr<cv::Vec3f>(y);
    auto* d = distance.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) d[x] = nearest(l[x], centres);
  }
  return distance;
}

class OpenCvForegroundMasker final : public ForegroundMasker {
 public:
  bool available() const override { return true; }

  std::optional<ForegroundInstanceMask> detect(const Bitmap& picture) override {
    if (picture.width <= 0 || picture.height <= 0) return std::nullopt;
    try {
      return segment(picture);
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
  static std::optional<ForegroundInstanceMask> segment(const Bitmap& picture) {
    const cv::Mat full = toBgr(picture);
    const cv::Mat fullAlpha = alphaOf(picture);
    const double area = static_cast<double>(picture.width) * picture.height;
    const double scale = std::min(1.0, std::sqrt(kWorkArea / area));
    cv::Mat work, workAlpha;
    if (scale < 1.0) {
      cv::Size size(std::max(1, static_cast<int>(std::lround(picture.width * scale))),
                    std::max(1, static_cast<int>(std::lround(picture.height * scale))));
      cv::resize(full, work, size, 0, 0, cv::INTER_AREA);
      cv::resize(fullAlpha, workAlpha, size, 0, 0, cv::INTER_AREA);
    } else {
      work = full;
      workAlpha = fullAlpha;
    }
    const int w = work.cols, h = work.rows;
    if (w < 8 || h < 8) return std::nullopt;

    // The background's colours come from the top band and the upper halves of the side
    // bands: people and things standing in a picture run off its bottom (and often the
    // lower sides), so the colours found there may be the subject's own.
    const int band = std::max(2, static_cast<int>(std::lround(kBorderFraction * std::min(w, h))));
    cv::Mat border(h, w, CV_8U, cv::Scalar(255));
    border(cv::Rect(band, band, std::max(0, w - 2 * band), std::max(0, h - 2 * band))).setTo(0);
    cv::Mat reference = border.clone();
    reference(cv::Rect(0, h / 2, w, h - h / 2)).setTo(0);

    cv::Mat lab;
    work.convertTo(lab, CV_32F, 1.0 / 255.0);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Vec3f> background = colourClusters(lab, reference, kBorderClusters);
    // A colour found in both bottom corners is background too (a floor, a lawn, a
    // table running across the picture); a subject rarely fills both.
    const int corner = std::min({3 * band, w / 2, h / 2});
    cv::Mat leftCorner(h, w, CV_8U, cv::Scalar(0)), rightCorner(h, w, CV_8U, cv::Scalar(0));
    leftCorner(cv::Rect(0, h - corner, corner, corner)).setTo(255);
    rightCorner(cv::Rect(w - corner, h - corner, corner, corner)).setTo(255);
    const auto left = colourClusters(lab, leftCorner, 3), right = colourClusters(lab, rightCorner, 3);
    for (const auto& c : left)
      if (nearest(c, right) <= kDistinctColour) background.push_back(c);
    for (const auto& c : right)
      if (nearest(c, left) <= kDistinctColour) background.push_back(c);
    const cv::Mat distance = distanceToColours(lab, background);
    const cv::Mat distinct = distance > kDistinctColour;

    // Seeds: border pixels of the background's colours (and transparent pixels) are
    // background for sure; pixels of other colours start as probable foreground
    // wherever they are, the rest as probable background.
    cv::Mat mask(h, w, CV_8U, cv::Scalar(cv::GC_PR_BGD));
    mask.setTo(cv::GC_PR_FGD, distinct);
    mask.setTo(cv::GC_BGD, border & ~distinct);
    mask.setTo(cv::GC_BGD, reference);
    mask.setTo(cv::GC_BGD, workAlpha == 0);

    const int minArea = std::max(16, static_cast<int>(kMinInstanceFraction * w * h));
    // Nothing stands out from the border: there is no subject to find.
    if (cv::countNonZero(mask == cv::GC_PR_FGD) < minArea) return std::nullopt;

    cv::Mat bgdModel, fgdModel;
    cv::grabCut(work, mask, cv::Rect(), bgdModel, fgdModel, kGrabCutIterations, cv::GC_INIT_WITH_MASK);
    cv::Mat foreground = (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
    cv::morphologyEx(foreground, foreground, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));

    cv::Mat components, stats, centroids;
    const int count = cv::connectedComponentsWithStats(foreground, components, stats, centroids, 8, CV_32S);
    std::vector<int> relabel(static_cast<std::size_t>(count), 0);
    int instances = 0;
    for (int c = 1; c < count && instances < 65535; ++c)
      if (stats.at<int>(c, cv::CC_STAT_AREA) >= minArea) relabel[static_cast<std::size_t>(c)] = ++instances;
    if (instances == 0) return std::nullopt;

    cv::Mat workLabels(h, w, CV_16U);
    cv::Mat kept(h, w, CV_8U);
    for (int y = 0; y < h; ++y) {
      const int* c = components.ptr<int>(y);
      auto* l = workLabels.ptr<std::uint16_t>(y);
      auto* k = kept.ptr<std::uint8_t>(y);
      for (int x = 0; x < w; ++x) {
        l[x] = static_cast<std::uint16_t>(relabel[static_cast<std::size_t>(c[x])]);
        k[x] = l[x] ? 255 : 0;
      }
    }

    // Back to full size: the edge-aware mask decides which pixels are foreground,
    // the nearest reduced label (grown by a few pixels so that it reaches the refined
    // edge) says which instance they belong to.
    cv::Mat fullLabels, fullKept;
    if (scale < 1.0) {
      cv::Mat grown;
      cv::dilate(workLabels, grown, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
      // Grown labels must not overwrite a neighbouring instance.
      workLabels.copyTo(grown, kept);
      cv::resize(grown, fullLabels, full.size(), 0, 0, cv::INTER_NEAREST);
      cv::Mat soft;
      cv::resize(kept, soft, full.size(), 0, 0, cv::INTER_LINEAR);
      const int radius = std::max(2, static_cast<int>(std::lround(2.0 / scale)));
      cv::Mat guide;
      cv::cvtColor(full, guide, cv::COLOR_BGR2GRAY);
      soft = guidedFilter(guide, soft, radius, 0.01 * 255 * 255);
      fullKept = soft >= 128;
      fullKept.setTo(0, fullAlpha == 0);
    } else {
      fullLabels = workLabels;
      fullKept = kept;
    }

    ForegroundInstanceMask result;
    result.width = picture.width;
    result.height = picture.height;
    result.labels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
    std::vector<bool> present(static_cast<std::size_t>(instances) + 1, false);
    for (int y = 0; y < picture.height; ++y) {
      const auto* l = fullLabels.ptr<std::uint16_t>(y);
      const auto* k = fullKept.ptr<std::uint8_t>(y);
      std::uint16_t* out = result.labels.data() + static_cast<std::size_t>(y) * picture.width;
      for (int x = 0; x < picture.width; ++x) {
        if (!k[x] || !l[x]) continue;
        out[x] = l[x];
        present[l[x]] = true;
      }
    }
    for (int i = 1; i <= instances; ++i)
      if (present[static_cast<std::size_t>(i)]) result.allInstances.push_back(i);
    return result;
  }
};

}  // namespace

std::shared_ptr<ForegroundMasker> makeOpenCvForegroundMasker() {
  return std::make_shared<OpenCvForegroundMasker>();
}

}  // namespace clipvane::platform::linux_impl
