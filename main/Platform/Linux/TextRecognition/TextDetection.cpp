/*
 * Turns a probability map into text boxes in picture pixels, then orders and merges them. A
 * thresholded map gives outlines; each becomes a rotated rectangle that is scored, grown and
 * scaled to the picture. Boxes leave that step by region size, so sortInReadingOrder has to run
 * before joinLineFragments, which compares a box only with the last one it kept. All steps index
 * corners in the order orderedCorners gives.
 */
#include "Platform/Linux/TextRecognition/TextDetection.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace clipvane::platform::linux_impl {

cv::Size detectionInputSize(cv::Size picture, double scale) {
  // Rounds to the nearest multiple of 32, but never below 32: 100 pixels at scale 1 give 116 / 32
  // = 3, so 96, while 112 give 128. Width and height round separately, so the proportions can
  // shift slightly.
  auto side = [&](int pixels) {
    const int scaled = static_cast<int>(std::lround(pixels * scale));
    return std::max(32, (scaled + 16) / 32 * 32);
  };
  return {side(picture.width), side(picture.height)};
}

Quad orderedCorners(const cv::RotatedRect& rect) {
  cv::Point2f p[4];
  rect.points(p);
  // In an upright rectangle both left corners share one x, so their order after this sort is
  // arbitrary; the comparisons of y below settle it.
  std::sort(p, p + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  // Of the two leftmost corners the upper one is top-left; likewise on the right.
  const auto [tl, bl] = p[0].y <= p[1].y ? std::pair{p[0], p[1]} : std::pair{p[1], p[0]};
  const auto [tr, br] = p[2].y <= p[3].y ? std::pair{p[2], p[3]} : std::pair{p[3], p[2]};
  return {tl, tr, br, bl};
}

namespace {

// Mean probability inside the polygon, measured over its bounding rectangle.
float meanInside(const cv::Mat& map, const Quad& quad) {
  float minX = map.cols, minY = map.rows, maxX = 0, maxY = 0;
  for (const auto& p : quad) {
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
  }
  // A fitted rectangle can reach past the map, so its bounds are clamped before they select a
  // region of it. Both ends are inclusive, hence the + 1 in the mask size.
  const int x0 = std::clamp(static_cast<int>(std::floor(minX)), 0, map.cols - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil(maxX)), 0, map.cols - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor(minY)), 0, map.rows - 1);
  const int y1 = std::clamp(static_cast<int>(std::ceil(maxY)), 0, map.rows - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8U);
  std::vector<cv::Point> polygon;
  // The corners move to the mask's own origin; fillPoly clips what lies outside it.
  for (const auto& p : quad)
    polygon.emplace_back(static_cast<int>(std::lround(p.x)) - x0, static_cast<int>(std::lround(p.y)) - y0);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{polygon}, 1);
  return static_cast<float>(cv::mean(map(cv::Rect(x0, y0, mask.cols, mask.rows)), mask)[0]);
}

}  // namespace

std::vector<DetectedBox> boxesFromProbabilityMap(const cv::Mat& map, cv::Size picture,
                                                 const DetectionSettings& settings) {
  CV_Assert(map.type() == CV_32F);
  cv::Mat text = map >= settings.pixelThreshold;
  std::vector<std::vector<cv::Point>> contours;
  // RETR_LIST also returns the outlines of holes, as candidates like any other; the low mean
  // inside them is what usually drops them later.
  cv::findContours(text, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  // The largest regions first, so that the cap drops specks, not lines.
  std::vector<std::size_t> order(contours.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<double> area(contours.size());
  // The bounding rectangle is enough for ranking and cheaper than a fitted one.
  for (std::size_t i = 0; i < contours.size(); ++i) area[i] = cv::boundingRect(contours[i]).area();
  const std::size_t kept = std::min<std::size_t>(order.size(), static_cast<std::size_t>(settings.maximumCandidates));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&](std::size_t a, std::size_t b) { return area[a] > area[b]; });
  order.resize(kept);

  // The axes have separate factors because detectionInputSize rounds each side on its own.
  const float sx = static_cast<float>(picture.width) / static_cast<float>(map.cols);
  const float sy = static_cast<float>(picture.height) / static_cast<float>(map.rows);
  std::vector<DetectedBox> boxes;
  for (std::size_t i : order) {
    const auto& contour = contours[i];
    // An upright rectangle keeps four points after CHAIN_APPROX_SIMPLE; a single pixel or a
    // one-pixel line keeps fewer.
    if (contour.size() < 4) continue;
    const cv::RotatedRect kernel = cv::minAreaRect(contour);
    if (std::min(kernel.size.width, kernel.size.height) < static_cast<float>(settings.minimumSide)) continue;
    // Scored before growing, since the added margin is mostly background and would pull the mean
    // down.
    const float score = meanInside(map, orderedCorners(kernel));
    if (score < settings.boxThreshold) continue;
    // Growing a rectangle by the offset distance d = area · ratio / perimeter, with
    // round joins, and taking the smallest enclosing rectangle again gives the same
    // rectangle d wider on every side.
    const double w = kernel.size.width, h = kernel.size.height;
    // A 100 by 10 kernel at ratio 1.5 gives d = 1500 / 220, about 6.8, and grows to about 113.6 by
    // 23.6. Thin kernels therefore gain far more in proportion across the line than along it.
    const double d = w * h * settings.unclipRatio / (2 * (w + h));
    cv::RotatedRect grown(kernel.center, cv::Size2f(static_cast<float>(w + 2 * d), static_cast<float>(h + 2 * d)),
                          kernel.angle);
    // At the default settings the smallest kernel, 3 by 3, already grows to 5.25 and passes; the
    // test matters for lower ratios, such as 1, where it reaches only 4.5.
    if (std::min(grown.size.width, grown.size.height) < static_cast<float>(settings.minimumSide + 2)) continue;
    Quad corners = orderedCorners(grown);
    // A coordinate may equal the picture's width or height, so it is an edge position, not a pixel
    // index. Clamping corners one by one can leave a tilted box no longer rectangular.
    for (auto& p : corners) {
      p.x = std::clamp(p.x * sx, 0.0f, static_cast<float>(picture.width));
      p.y = std::clamp(p.y * sy, 0.0f, static_cast<float>(picture.height));
    }
    boxes.push_back({corners, score});
  }
  return boxes;
}

namespace {

struct Extent {
  float left, top, right, bottom;
};

Extent extentOf(const Quad& q) {
  Extent e{q[0].x, q[0].y, q[0].x, q[0].y};
  for (const auto& p : q) {
    e.left = std::min(e.left, p.x), e.right = std::max(e.right, p.x);
    e.top = std::min(e.top, p.y), e.bottom = std::max(e.bottom, p.y);
  }
  return e;
}

// A box whose edges run along the picture's axes (within a degree or so).
bool upright(const Quad& q) {
  // The top edge may drop by 2% of the width and the left edge lean by 10% of the height, each
  // plus half a pixel: 4.5 pixels for a width of 200, 2.5 for a height of 20. The half pixel keeps
  // rounding from failing tiny boxes.
  const float width = q[1].x - q[0].x, height = q[3].y - q[0].y;
  return width > 0 && height > 0 && std::abs(q[1].y - q[0].y) <= 0.02f * width + 0.5f &&
         std::abs(q[3].x - q[0].x) <= 0.1f * height + 0.5f;
}

}  // namespace

namespace {

// Boxes in rows: those whose vertical middles fall within the first one's extent
// share its row, read left to right.
void sortRows(std::vector<DetectedBox>& boxes) {
  auto top = [](const DetectedBox& b) { return std::min(b.corners[0].y, b.corners[1].y); };
  auto bottom = [](const DetectedBox& b) { return std::max(b.corners[2].y, b.corners[3].y); };
  auto left = [](const DetectedBox& b) { return std::min(b.corners[0].x, b.corners[3].x); };
  std::sort(boxes.begin(), boxes.end(), [&](const auto& a, const auto& b) { return top(a) < top(b); });
  // The row's extent stays that of its topmost box and does not grow, so a staircase of boxes
  // cannot chain into one row. After a box at 10 to 30, one at 14 to 34 (middle 24) joins, but one
  // at 28 to 48 (middle 38) starts a new row.
  for (std::size_t start = 0; start < boxes.size();) {
    std::size_t end = start + 1;
    const float lineTop = top(boxes[start]), lineBottom = bottom(boxes[start]);
    while (end < boxes.size()) {
      const float middle = (top(boxes[end]) + bottom(boxes[end])) / 2;
      if (middle < lineTop || middle > lineBottom) break;
      ++end;
    }
    std::sort(boxes.begin() + static_cast<std::ptrdiff_t>(start), boxes.begin() + static_cast<std::ptrdiff_t>(end),
              [&](const auto& a, const auto& b) { return left(a) < left(b); });
    start = end;
  }
}

// Recursive cuts along white space: columns (a vertical gap through the whole group,
// at least `columnGap` wide) are read one after the other, left to right; otherwise
// bands between horizontal gaps top to bottom; a group with neither is read in rows.
void placeInReadingOrder(std::vector<DetectedBox> group, float columnGap, std::vector<DetectedBox>& out) {
  if (group.size() <= 1) {
    out.insert(out.end(), group.begin(), group.end());
    return;
  }
  // Sweeps the boxes along one axis and starts a new part wherever the gap is wide enough. It
  // re-sorts the group in place but returns copies, so the group stays whole for the next attempt.
  auto cut = [&](bool vertical) {
    auto low = [&](const DetectedBox& b) {
      const Extent e = extentOf(b.corners);
      return vertical ? e.left : e.top;
    };
    auto high = [&](const DetectedBox& b) {
      const Extent e = extentOf(b.corners);
      return vertical ? e.right : e.bottom;
    };
    std::sort(group.begin(), group.end(), [&](const auto& a, const auto& b) { return low(a) < low(b); });
    std::vector<std::vector<DetectedBox>> parts(1);
    float reach = high(group.front());
    parts.back().push_back(group.front());
    for (std::size_t i = 1; i < group.size(); ++i) {
      // The gap is measured from the furthest edge so far, not from the previous box, so one wide
      // box bridges everything beneath it. Bands that merely touch stay together.
      if (low(group[i]) - reach > (vertical ? columnGap : 0.0f)) parts.emplace_back();
      parts.back().push_back(group[i]);
      reach = std::max(reach, high(group[i]));
    }
    return parts;
  };
  // A heading across two columns blocks the vertical cut; the horizontal one then splits it off,
  // and the recursion finds the columns below. Each part is smaller than its group, so this ends.
  for (bool vertical : {true, false}) {
    auto parts = cut(vertical);
    if (parts.size() > 1) {
      for (auto& part : parts) placeInReadingOrder(std::move(part), columnGap, out);
      return;
    }
  }
  sortRows(group);
  out.insert(out.end(), group.begin(), group.end());
}

}  // namespace

void sortInReadingOrder(std::vector<DetectedBox>& boxes) {
  if (boxes.empty()) return;
  // Columns are told from the gaps between words by the usual line height.
  std::vector<float> heights;
  for (const auto& b : boxes) {
    const Extent e = extentOf(b.corners);
    heights.push_back(e.bottom - e.top);
  }
  // The median keeps a few large headings from widening the column gap. With an even count it is
  // the upper middle: heights 10, 20, 30, 40 give 30 and a gap of 90.
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  std::vector<DetectedBox> ordered;
  ordered.reserve(boxes.size());
  placeInReadingOrder(std::move(boxes), 3 * heights[heights.size() / 2], ordered);
  boxes = std::move(ordered);
}

void joinLineFragments(std::vector<DetectedBox>& boxes, float maximumGap) {
  std::vector<DetectedBox> joined;
  joined.reserve(boxes.size());
  for (auto& box : boxes) {
    // The last box may itself be a join, so a line in many pieces collapses step by step.
    if (!joined.empty() && upright(joined.back().corners) && upright(box.corners)) {
      DetectedBox& last = joined.back();
      const Extent a = extentOf(last.corners), b = extentOf(box.corners);
      const float ha = a.bottom - a.top, hb = b.bottom - b.top;
      const float overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
      const float gap = b.left - a.right;
      // For heights 20 and 30 the overlap must be at least 12 and the gap at most 30 by default;
      // 30 is within 1.6 times 20. Overlapping boxes have a negative gap and pass, but a box
      // ending inside the last one is kept apart.
      if (overlap >= 0.6f * std::min(ha, hb) && std::max(ha, hb) <= 1.6f * std::min(ha, hb) &&
          gap <= maximumGap * std::max(ha, hb) && b.right > a.right) {
        const Extent u{std::min(a.left, b.left), std::min(a.top, b.top), b.right, std::max(a.bottom, b.bottom)};
        const float wa = a.right - a.left, wb = b.right - b.left;
        // Weighted by width: 0.9 over 100 pixels and 0.6 over 50 give 0.8.
        last.score = (last.score * wa + box.score * wb) / (wa + wb);
        last.corners = {cv::Point2f(u.left, u.top), cv::Point2f(u.right, u.top), cv::Point2f(u.right, u.bottom),
                        cv::Point2f(u.left, u.bottom)};
        continue;
      }
    }
    joined.push_back(box);
  }
  boxes = std::move(joined);
}

}  // namespace clipvane::platform::linux_impl
