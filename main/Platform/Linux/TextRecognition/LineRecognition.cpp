#include "Platform/Linux/TextRecognition/LineRecognition.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

#include "Platform/Error.h"
#include "Platform/Linux/TextRecognition/TextUnicode.h"

namespace clipvane::platform::linux_impl {

cv::Mat uprightCrop(const cv::Mat& picture, const Quad& c) {
  auto length = [](cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y); };
  const int width = std::max(1, static_cast<int>(std::lround(std::max(length(c[0], c[1]), length(c[3], c[2])))));
  const int height = std::max(1, static_cast<int>(std::lround(std::max(length(c[0], c[3]), length(c[1], c[2])))));
  const cv::Point2f from[4] = {c[0], c[1], c[2], c[3]};
  const cv::Point2f to[4] = {{0, 0},
                             {static_cast<float>(width), 0},
                             {static_cast<float>(width), static_cast<float>(height)},
                             {0, static_cast<float>(height)}};
  cv::Mat crop;
  cv::warpPerspective(picture, crop, cv::getPerspectiveTransform(from, to), cv::Size(width, height),
                      cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  if (crop.rows >= 1.5 * crop.cols) cv::rotate(crop, crop, cv::ROTATE_90_COUNTERCLOCKWISE);
  return crop;
}

Quad grownBox(const Quad& c, float fraction, cv::Size size) {
  auto length = [](cv::Point2f v) { return std::hypot(v.x, v.y); };
  const cv::Point2f along = c[1] - c[0], across = c[3] - c[0];
  const float width = length(along), height = length(across);
  if (width <= 0 || height <= 0) return c;
  const cv::Point2f u = along * (1.0f / width), v = across * (1.0f / height);
  const float d = fraction * height;
  Quad out{c[0] - d * u - d * v, c[1] + d * u - d * v, c[2] + d * u + d * v, c[3] - d * u + d * v};
  for (auto& p : out) {
    p.x = std::clamp(p.x, 0.0f, static_cast<float>(size.width));
    p.y = std::clamp(p.y, 0.0f, static_cast<float>(size.height));
  }
  return out;
}

std::vector<std::vector<std::size_t>> batchesOfSimilarWidth(const std::vector<double>& widths,
                                                            std::size_t batchSize) {
  std::vector<std::size_t> order(widths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A new batch when the current one is full, or when this line would more than
    // double the batch's width (the narrow lines would be mostly padding).
    if (batches.empty() || batches.back().size() >= batchSize ||
        widths[order[i]] > 2 * std::max(1.0, widths[batches.back().front()]))
      batches.emplace_back();
    batches.back().push_back(order[i]);
  }
  return batches;
}

DecodedLine decodeCtc(const float* probabilities, std::size_t steps, std::size_t classes,
                      const std::vector<std::string>& characters) {
  DecodedLine line;
  std::size_t previous = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = probabilities + t * classes;
    const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
    if (best != 0 && best != previous && best <= characters.size()) {
      line.text += characters[best - 1];
      line.characterScores.push_back(row[best]);
    }
    previous = best;
  }
  if (!line.characterScores.empty())
    line.confidence = std::accumulate(line.characterScores.begin(), line.characterScores.end(), 0.0f) /
                      static_cast<float>(line.characterScores.size());
  return line;
}

std::vector<std::string> readCharacterList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PlatformError(kTextRecognitionErrorDomain, 4, "无法读取文字识别模型的字符表。");
  std::vector<std::string> characters;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    characters.push_back(line);
  }
  characters.emplace_back(" ");
  return characters;
}

}  // namespace clipvane::platform::linux_impl
