#include "ImageTools/SubjectMask.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace clipvane {
namespace {

using platform::SubjectSeed;

constexpr int kSide = kSubjectModelSide;
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};
constexpr float kSureSubject = 0.9f, kProbableSubject = 0.5f, kProbableBackground = 0.1f;
constexpr double kMinInstanceFraction = 0.002;
// What the model must have said of a part for it to be a subject (vouchedFor),
// measured by bench/cutout_parts.py on composites of known alpha, photographs and
// pictures without a subject; each bound sits about midway between the two sides.
constexpr double kLeastSureShare = 0.01;  // subjects 0.033 and more; blobs never sure 0
constexpr double kLeastBody = 0.45;       // subjects 0.57 and more (a spider); mortar nets 0.37 at most
constexpr double kMostlySure = 0.5;       // thin subjects 0.69 and more (a pen stroke); mortar nets 0.26 at most

struct Tap {
  int target;
  float weight;
};

// For every source sample of `n`, the targets of `m` it falls into and its share of
// each: target k averages the source interval [k·n/m, (k+1)·n/m).
std::vector<std::vector<Tap>> areaTaps(int n, int m) {
  std::vector<std::vector<Tap>> taps(static_cast<std::size_t>(n));
  const double scale = static_cast<double>(n) / m;
  for (int k = 0; k < m; ++k) {
    const double a = k * scale, b = (k + 1) * scale;
    for (int s = static_cast<int>(std::floor(a)); s < n && s < b; ++s) {
      const double share = std::min<double>(b, s + 1) - std::max<double>(a, s);
      if (share > 1e-9) taps[static_cast<std::size_t>(s)].push_back({k, static_cast<float>(share / scale)});
    }
  }
  return taps;
}

// Bilinear sampling positions of `m` targets over `n` source samples, centres aligned.
struct Linear {
  int first, second;
  float t;
};

std::vector<Linear> linearTaps(int n, int m) {
  std::vector<Linear> taps(static_cast<std::size_t>(m));
  const double scale = static_cast<double>(n) / m;
  for (int k = 0; k < m; ++k) {
    const double at = std::clamp((k + 0.5) * scale - 0.5, 0.0, static_cast<double>(n - 1));
    const int first = static_cast<int>(at);
    taps[static_cast<std::size_t>(k)] = {first, std::min(first + 1, n - 1), static_cast<float>(at - first)};
  }
  return taps;
}

}  // namespace

platform::MultiArray subjectModelInput(const platform::Bitmap& picture) {
  const auto columns = areaTaps(picture.width, kSide);
  const auto rows = areaTaps(picture.height, kSide);
  constexpr std::size_t plane = static_cast<std::size_t>(kSide) * kSide;
  std::vector<float> sums(3 * plane, 0.0f);  // planes R, G, B
  std::vector<float> row(3 * static_cast<std::size_t>(kSide));
  const bool bgra = picture.layout == platform::PixelLayout::BGRA;
  for (int y = 0; y < picture.height; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    const std::uint8_t* p = picture.row(y);
    for (int x = 0; x < picture.width; ++x, p += 4)
      for (const Tap& tap : columns[static_cast<std::size_t>(x)]) {
        float* into = row.data() + 3 * static_cast<std::size_t>(tap.target);
        into[0] += tap.weight * p[bgra ? 2 : 0];
        into[1] += tap.weight * p[1];
        into[2] += tap.weight * p[bgra ? 0 : 2];
      }
    for (const Tap& tap : rows[static_cast<std::size_t>(y)]) {
      float* target = sums.data() + static_cast<std::size_t>(tap.target) * kSide;
      for (int x = 0; x < kSide; ++x)
        for (int c = 0; c < 3; ++c) target[c * plane + x] += tap.weight * row[3 * static_cast<std::size_t>(x) + c];
    }
  }
  // An all-black picture has nothing to divide by: it stays black.
  const float largest = *std::max_element(sums.begin(), sums.end());
  const float divisor = largest > 0.0f ? largest : 1.0f;

  platform::MultiArray input({1, 3, kSide, kSide}, platform::ArrayDataType::Float32);
  float* out = static_cast<float*>(input.data());
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < plane; ++i)
      out[c * plane + i] = (sums[c * plane + i] / divisor - kMean[c]) / kDeviation[c];
  return input;
}

std::vector<float> subjectProbabilities(const platform::MultiArray& map) {
  const std::vector<std::int64_t> expected{1, 1, kSide, kSide};
  if (map.shape() != expected || map.strides().size() != 4 || !map.data()) return {};
  const auto& s = map.strides();
  std::int64_t last = 0;
  for (int d = 2; d < 4; ++d) last += (kSide - 1) * s[static_cast<std::size_t>(d)];
  const std::size_t count = static_cast<std::size_t>(last) + 1;
  if (map.byteCount() < count * platform::elementSize(map.dataType()) || s[2] < 0 || s[3] < 0) return {};
  auto at = [&](std::int64_t offset) -> float {
    switch (map.dataType()) {
      case platform::ArrayDataType::Float16:
        return platform::halfToFloat(static_cast<const std::uint16_t*>(map.data())[offset]);
      case platform::ArrayDataType::Float32: return static_cast<const float*>(map.data())[offset];
      case platform::ArrayDataType::Float64:
        return static_cast<float>(static_cast<const double*>(map.data())[offset]);
    }
    return 0.0f;
  };
  std::vector<float> probabilities(static_cast<std::size_t>(kSide) * kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const float v = at(y * s[2] + x * s[3]);
      // Not a number is no evidence of a subject.
      probabilities[static_cast<std::size_t>(y) * kSide + x] = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    }
  return probabilities;
}

namespace {

// Hands `row(y, values)` each of the `width` × `height` rows of the map brought to that
// size bilinearly, top to bottom.
template <typename Row>
void eachFullSizeRow(const std::vector<float>& probabilities, int width, int height, Row&& row) {
  const auto columns = linearTaps(kSide, width);
  const auto rows = linearTaps(kSide, height);
  std::vector<float> upper(static_cast<std::size_t>(width)), lower(static_cast<std::size_t>(width)),
      values(static_cast<std::size_t>(width));
  auto spread = [&](int sourceRow, std::vector<float>& into) {
    const float* p = probabilities.data() + static_cast<std::size_t>(sourceRow) * kSide;
    for (int x = 0; x < width; ++x) {
      const Linear& c = columns[static_cast<std::size_t>(x)];
      into[static_cast<std::size_t>(x)] = p[c.first] + c.t * (p[c.second] - p[c.first]);
    }
  };
  int upperRow = -1, lowerRow = -1;
  for (int y = 0; y < height; ++y) {
    const Linear& r = rows[static_cast<std::size_t>(y)];
    // Rows of the map are spread once: the lower one becomes the next upper one.
    if (upperRow != r.first) {
      if (lowerRow == r.first) {
        std::swap(upper, lower);
        lowerRow = -1;
      } else {
        spread(r.first, upper);
      }
      upperRow = r.first;
    }
    if (lowerRow != r.second) {
      spread(r.second, lower);
      lowerRow = r.second;
    }
    for (int x = 0; x < width; ++x)
      values[static_cast<std::size_t>(x)] =
          upper[static_cast<std::size_t>(x)] +
          r.t * (lower[static_cast<std::size_t>(x)] - upper[static_cast<std::size_t>(x)]);
    row(y, values.data());
  }
}

}  // namespace

std::vector<float> fullSizeProbabilities(const std::vector<float>& probabilities, int width, int height) {
  std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  eachFullSizeRow(probabilities, width, height, [&](int y, const float* values) {
    std::copy(values, values + width, out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width));
  });
  return out;
}

platform::SubjectSeeds subjectSeeds(const std::vector<float>& probabilities, int width, int height) {
  platform::SubjectSeeds seeds;
  seeds.width = width;
  seeds.height = height;
  seeds.seeds.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  eachFullSizeRow(probabilities, width, height, [&](int y, const float* values) {
    SubjectSeed* out = seeds.seeds.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      const float p = values[x];
      out[x] = p >= kSureSubject         ? SubjectSeed::Foreground
               : p >= kProbableSubject   ? SubjectSeed::ProbableForeground
               : p > kProbableBackground ? SubjectSeed::ProbableBackground
                                         : SubjectSeed::Background;
    }
  });
  return seeds;
}

bool vouchedFor(const std::vector<std::uint32_t>& part, const platform::SubjectSeeds& seeds, int width, int height) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (part.empty() || seeds.seeds.size() != count) return false;
  std::size_t sure = 0;
  for (std::uint32_t i : part) sure += seeds.seeds[i] == SubjectSeed::Foreground;
  const double n = static_cast<double>(part.size());
  if (static_cast<double>(sure) < kLeastSureShare * n) return false;
  if (static_cast<double>(sure) >= kMostlySure * n) return true;  // most subjects end here

  int left = width, right = 0, top = height, bottom = 0;
  for (std::uint32_t i : part) {
    const int x = static_cast<int>(i % static_cast<std::uint32_t>(width));
    const int y = static_cast<int>(i / static_cast<std::uint32_t>(width));
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  }

  // The part eroded by a square reaching `reach` pixels to every side (a cell of the
  // model's grid): a pixel is left when all within it are of the part (what lies beyond
  // the picture's edge is not). Done in the part's box, rows first, then columns.
  const int reach = std::max(1, static_cast<int>(std::lround(std::max(width, height) / static_cast<double>(kSide))));
  const int boxWidth = right - left + 1, boxHeight = bottom - top + 1;
  std::vector<std::uint8_t> box(static_cast<std::size_t>(boxWidth) * static_cast<std::size_t>(boxHeight), 0);
  for (std::uint32_t i : part)
    box[static_cast<std::size_t>(static_cast<int>(i / static_cast<std::uint32_t>(width)) - top) * boxWidth +
        static_cast<std::size_t>(static_cast<int>(i % static_cast<std::uint32_t>(width)) - left)] = 1;
  std::vector<int> run(static_cast<std::size_t>(std::max(boxWidth, boxHeight)));
  for (int y = 0; y < boxHeight; ++y) {
    std::uint8_t* row = box.data() + static_cast<std::size_t>(y) * boxWidth;
    for (int x = 0, inRow = 0; x < boxWidth; ++x) run[static_cast<std::size_t>(x)] = inRow = row[x] ? inRow + 1 : 0;
    // From the right, each pixel is read before it is overwritten.
    for (int x = boxWidth - 1, inRow = 0; x >= 0; --x) {
      inRow = row[x] ? inRow + 1 : 0;
      row[x] = run[static_cast<std::size_t>(x)] > reach && inRow > reach;
    }
  }
  std::size_t kept = 0;
  for (int x = 0; x < boxWidth; ++x) {
    for (int y = 0, inColumn = 0; y < boxHeight; ++y)
      run[static_cast<std::size_t>(y)] = inColumn = box[static_cast<std::size_t>(y) * boxWidth + x] ? inColumn + 1 : 0;
    for (int y = boxHeight - 1, inColumn = 0; y >= 0; --y) {
      inColumn = box[static_cast<std::size_t>(y) * boxWidth + x] ? inColumn + 1 : 0;
      kept += run[static_cast<std::size_t>(y)] > reach && inColumn > reach;
    }
  }
  return static_cast<double>(kept) >= kLeastBody * n;
}

platform::ForegroundInstanceMask subjectInstances(const std::vector<std::uint8_t>& coverage,
                                                  const platform::SubjectSeeds& seeds, int width, int height) {
  platform::ForegroundInstanceMask mask;
  mask.width = width;
  mask.height = height;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  mask.labels.assign(count, 0);
  if (coverage.size() != count) return mask;
  const double minArea = kMinInstanceFraction * static_cast<double>(count);
  // Parts too small to keep are marked while they are searched, and cleared at the end.
  constexpr std::uint16_t kSmall = std::numeric_limits<std::uint16_t>::max();
  constexpr int kMostInstances = kSmall - 1;
  std::vector<std::uint32_t> part, pending;
  int instances = 0;
  bool small = false, vouched = false;
  for (std::size_t start = 0; start < count; ++start) {
    if (coverage[start] < 128 || mask.labels[start] != 0) continue;
    // Flood fill from here; the part's pixels are kept to be labelled once its size is known.
    part.clear();
    pending.assign(1, static_cast<std::uint32_t>(start));
    mask.labels[start] = kSmall;
    while (!pending.empty()) {
      const std::uint32_t i = pending.back();
      pending.pop_back();
      part.push_back(i);
      const int x = static_cast<int>(i % static_cast<std::uint32_t>(width));
      const int y = static_cast<int>(i / static_cast<std::uint32_t>(width));
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const std::size_t n = static_cast<std::size_t>(ny) * width + nx;
          if (coverage[n] < 128 || mask.labels[n] != 0) continue;
          mask.labels[n] = kSmall;
          pending.push_back(static_cast<std::uint32_t>(n));
        }
    }
    if (static_cast<double>(part.size()) < minArea || instances == kMostInstances) {
      small = true;
      continue;
    }
    // One part the model vouches for is enough; the others need not be looked at.
    vouched = vouched || vouchedFor(part, seeds, width, height);
    const auto label = static_cast<std::uint16_t>(++instances);
    for (std::uint32_t i : part) mask.labels[i] = label;
    mask.allInstances.push_back(label);
  }
  if (!vouched) {
    mask.labels.assign(count, 0);
    mask.allInstances.clear();
  } else if (small) {
    std::replace(mask.labels.begin(), mask.labels.end(), kSmall, std::uint16_t{0});
  }
  return mask;
}

}  // namespace clipvane
