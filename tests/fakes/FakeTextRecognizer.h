/*
 * Plays a text recogniser whose results are fixed beforehand: the test fills the supported
 * languages, observations or errors, and neither options nor picture influence the answer. Calls
 * are recorded before an error is thrown, so failed ones count too.
 */
#pragma once
// A recogniser that answers with scripted observations and records what it was asked.
#include <functional>
#include <optional>

#include "Platform/ImageIO.h"
#include "Platform/TextRecognition.h"

namespace clipvane::fakes {

class FakeTextRecognizer : public platform::TextRecognizer {
 public:
  std::vector<std::string> supportedLanguages(const platform::TextRecognitionOptions& options) override {
    askedOptions.push_back(options);
    if (languagesError) throw *languagesError;
    return supported;
  }
  std::vector<platform::TextObservation> recognize(const platform::Image& image,
                                                   const platform::TextRecognitionOptions& options) override {
    recognized.push_back(options);
    // Added together with recognized, so the same index in both describes one call.
    imageSizes.emplace_back(image.width(), image.height());
    if (recognizeError) throw *recognizeError;
    return observations;
  }

  std::vector<std::string> supported{"zh-Hans", "zh-Hant", "en-US"};
  std::vector<platform::TextObservation> observations;
  // Once set, an error is thrown on every call until the test resets it; a copy is thrown, so the
  // stored one stays usable.
  std::optional<platform::PlatformError> languagesError;
  std::optional<platform::PlatformError> recognizeError;

  std::vector<platform::TextRecognitionOptions> askedOptions;
  std::vector<platform::TextRecognitionOptions> recognized;
  std::vector<std::pair<int, int>> imageSizes;
};

// One observation with one candidate.
inline platform::TextObservation observation(std::string text, platform::Rect box = {0.1, 0.1, 0.5, 0.2},
                                             float confidence = 0.5f) {
  platform::TextObservation o;
  o.candidates.push_back({std::move(text), confidence});
  o.boundingBox = box;
  return o;
}

}  // namespace clipvane::fakes
