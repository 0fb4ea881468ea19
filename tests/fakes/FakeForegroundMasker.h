/*
 * Lets tests steer subject detection: public fields set beforehand choose the results, and the
 * calls leave counts, sizes and instance lists to check. boxes() builds a mask for the mask field,
 * detect() hands that out, and maskedImage() works only from the mask and instances passed to it.
 */
#pragma once
// A subject detector with a scripted answer: unavailable, failing, nothing found, or
// the labels the test gives. The masked image follows the labels like the real one.
#include <optional>
#include <vector>

#include "Platform/Error.h"
#include "Platform/ForegroundMask.h"

namespace clipvane::fakes {

class FakeForegroundMasker : public platform::ForegroundMasker {
 public:
  bool available() const override { return isAvailable; }

  std::optional<platform::ForegroundInstanceMask> detect(const platform::Bitmap& picture) override {
    // Counted before detectError is thrown, so failed attempts show up too.
    ++detections;
    seenWidth = picture.width;
    seenHeight = picture.height;
    if (detectError) throw *detectError;
    return mask;
  }

  platform::Bitmap maskedImage(const platform::ForegroundInstanceMask& m, const std::vector<int>& instances,
                               const platform::Bitmap& picture) override {
    requestedInstances = instances;
    if (maskError) throw *maskError;
    if (emptyImage) return {};
    platform::Bitmap out = platform::Bitmap::make(picture.width, picture.height, platform::PixelLayout::RGBA);
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        // Labels are looked up at picture coordinates with the mask's own row width, so the mask
        // must cover at least the picture's size.
        const auto label = m.labels[static_cast<std::size_t>(y) * m.width + x];
        bool keep = false;
        // Label 0 is background and stays out even if instances lists 0.
        for (int i : instances) keep = keep || (label != 0 && label == i);
        if (!keep) continue;
        for (int c = 0; c < 4; ++c) out.row(y)[4 * x + c] = picture.row(y)[4 * x + c];
      }
    return out;
  }

  // Labels of `width` × `height` with the rectangles given as instances 1, 2, ….
  struct Box {
    int x, y, width, height;
  };
  static platform::ForegroundInstanceMask boxes(int width, int height, const std::vector<Box>& list) {
    platform::ForegroundInstanceMask m;
    m.width = width;
    m.height = height;
    m.labels.assign(static_cast<std::size_t>(width) * height, 0);
    int label = 0;
    for (const auto& b : list) {
      ++label;
      // Boxes must lie inside the mask, since nothing is clipped. Where boxes overlap the later
      // one wins: in a 4-wide mask, {1,0,2,1} then {2,0,1,1} leaves row 0 as 0 1 2 0.
      for (int y = b.y; y < b.y + b.height; ++y)
        for (int x = b.x; x < b.x + b.width; ++x) m.labels[static_cast<std::size_t>(y) * width + x] = label;
      m.allInstances.push_back(label);
    }
    return m;
  }

  bool isAvailable = true;
  std::optional<platform::ForegroundInstanceMask> mask;
  std::optional<platform::PlatformError> detectError;
  std::optional<platform::PlatformError> maskError;
  bool emptyImage = false;
  int detections = 0;
  int seenWidth = 0, seenHeight = 0;
  std::vector<int> requestedInstances;
};

}  // namespace clipvane::fakes
