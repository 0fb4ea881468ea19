#pragma once
// Finding and reading text lines in a picture.
//
// Failures throw platform::PlatformError; system code passes them on unchanged.
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Geometry.h"

namespace clipvane::platform {

class Image;

enum class TextRecognitionLevel { Accurate = 0, Fast = 1 };

struct TextRecognitionOptions {
  int revision = 3;
  TextRecognitionLevel level = TextRecognitionLevel::Accurate;
  // Language tags ("zh-Hans", "zh-Hant", "en-US"), most preferred first.
  std::vector<std::string> languages;
  bool automaticallyDetectsLanguage = false;
  bool usesLanguageCorrection = false;
  // Smallest text height to report, as a fraction of the picture's height; 0 = all.
  float minimumTextHeight = 0;
};

struct RecognizedText {
  std::string string;       // UTF-8
  float confidence = 0;     // 0 … 1
};

// One line of text.
struct TextObservation {
  std::vector<RecognizedText> candidates;  // best first; may be empty
  // Coordinates normalised to the picture's width and height, origin at the
  // BOTTOM-left corner (y grows upwards); it may reach beyond the unit square.
  Rect boundingBox;
};

// Thrown by recognize() for a picture that holds more text than can be read in
// bounded time: nothing of it is returned, as a part would pass for the whole.
class TextBeyondReadingBudget : public std::runtime_error {
 public:
  TextBeyondReadingBudget() : std::runtime_error("more text than can be read in bounded time") {}
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Language tags this recogniser can read with the given revision and level.
  virtual std::vector<std::string> supportedLanguages(const TextRecognitionOptions& options) = 0;
  // The text lines of `image` (pixel grid as stored, orientation up), in reading
  // order.
  virtual std::vector<TextObservation> recognize(const Image& image,
                                                 const TextRecognitionOptions& options) = 0;
};

}  // namespace clipvane::platform
