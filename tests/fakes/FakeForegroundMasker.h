#pragma once
// A subject refinement with a scripted answer: unavailable, failing, or a coverage
// that follows the seeds (subject seeds covered, the rest not) unless the test gives
// one. The masked image follows the labels like the real one.
#include <optional>
#include <vector>

#include "Platform/Error.h"
#include "Platform/ForegroundMask.h"

namespace clipvane::fakes {

class FakeForegroundMasker : public platform::ForegroundMasker {
 public:
  bool available() const override { return isAvailable; }

  std::vector<std::uint8_t> refine(const platform::Bitmap& picture, const platform::SubjectSeeds& s) override {
    ++refinements;
    seenWidth = picture.width;
    seenHeight = picture.height;
    seeds = s;
    if (refineError) throw *refineError;
    if (coverage) return *coverage;
    std::vector<std::uint8_t> out(s.seeds.size(), 0);
    for (std::size_t i = 0; i < out.size(); ++i)
      if (s.seeds[i] == platform::SubjectSeed::Foreground || s.seeds[i] == platform::SubjectSeed::ProbableForeground)
        out[i] = 255;
    return out;
  }

  platform::Bitmap maskedImage(const platform::ForegroundInstanceMask& m, const std::vector<int>& instances,
                               const platform::Bitmap& picture) override {
    requestedInstances = instances;
    labels = m;
    if (maskError) throw *maskError;
    if (emptyImage) return {};
    platform::Bitmap out = platform::Bitmap::make(picture.width, picture.height, platform::PixelLayout::RGBA);
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const auto label = m.labels[static_cast<std::size_t>(y) * m.width + x];
        bool keep = false;
        for (int i : instances) keep = keep || (label != 0 && label == i);
        if (!keep) continue;
        for (int c = 0; c < 4; ++c) out.row(y)[4 * x + c] = picture.row(y)[4 * x + c];
      }
    return out;
  }

  // Coverage of `width` × `height` with the rectangles given fully covered.
  struct Box {
    int x, y, width, height;
  };
  static std::vector<std::uint8_t> boxes(int width, int height, const std::vector<Box>& list) {
    std::vector<std::uint8_t> c(static_cast<std::size_t>(width) * height, 0);
    for (const auto& b : list)
      for (int y = b.y; y < b.y + b.height; ++y)
        for (int x = b.x; x < b.x + b.width; ++x) c[static_cast<std::size_t>(y) * width + x] = 255;
    return c;
  }

  bool isAvailable = true;
  std::optional<std::vector<std::uint8_t>> coverage;
  std::optional<platform::PlatformError> refineError;
  std::optional<platform::PlatformError> maskError;
  bool emptyImage = false;
  int refinements = 0;
  int seenWidth = 0, seenHeight = 0;
  platform::SubjectSeeds seeds;
  platform::ForegroundInstanceMask labels;
  std::vector<int> requestedInstances;
};

}  // namespace clipvane::fakes
