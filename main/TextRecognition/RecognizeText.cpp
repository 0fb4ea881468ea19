#include "TextRecognition/RecognizeText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Platform/ImageIO.h"
#include "Platform/TextRecognition.h"

namespace clipvane {
namespace {

const char* const kUnreadable = "无法读取截图，请缩小范围后重试";
const char* const kNoLanguages = "当前系统未提供所需的文字识别语言，请更新 macOS 后重试";
const char* const kTooMuchText = "文字过多，请缩小范围后分次提取";

constexpr std::int64_t kMaximumSide = 16384;
constexpr std::int64_t kMaximumArea = 32'000'000;

// A single-precision confidence as the double that prints like the float does
// (0.9f is written 0.9, not 0.8999999761581421).
double singlePrecision(float value) {
  // JSON cannot hold NaN or infinity, so these count as no confidence.
  if (!std::isfinite(value)) return 0;
  char text[32];
  // Tries ever more digits until the text reads back as the same float; nine significant digits
  // are enough for any float, so the loop ends with a match.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return std::strtod(text, nullptr);
}

}  // namespace

std::size_t utf16Length(const std::string& utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte from 0xF0 starts a four-byte character, which takes a surrogate pair in UTF-16.
    // A letter, a Chinese character and an emoji give 1 + 1 + 2 = 4. The input is not checked for
    // valid UTF-8.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

Event recognizeText(platform::Platform& platform, const std::string& input) {
  auto source = platform.images ? platform.images->sourceAtPath(input) : nullptr;
  if (!source) throw TextRecognitionFailure(kUnreadable);
  auto props = source->properties();
  if (!props || !props->pixelWidth || !props->pixelHeight) throw TextRecognitionFailure(kUnreadable);
  const std::int64_t width = *props->pixelWidth, height = *props->pixelHeight;
  if (width <= 0 || height <= 0 || width > kMaximumSide || height > kMaximumSide ||
      width * height > kMaximumArea)
    throw TextRecognitionFailure(kUnreadable);
  auto image = source->image();
  if (!image) throw TextRecognitionFailure(kUnreadable);

  if (!platform.textRecognizer) throw TextRecognitionFailure(kNoLanguages);
  auto& recognizer = *platform.textRecognizer;
  platform::TextRecognitionOptions options;
  options.revision = 3;
  options.level = platform::TextRecognitionLevel::Accurate;
  const std::vector<std::string> supported = recognizer.supportedLanguages(options);
  std::vector<std::string> languages;
  for (const char* preferred : {"zh-Hans", "zh-Hant", "en-US"})
    if (std::find(supported.begin(), supported.end(), preferred) != supported.end())
      languages.emplace_back(preferred);
  auto has = [&](const char* tag) {
    return std::find(languages.begin(), languages.end(), tag) != languages.end();
  };
  if (!has("zh-Hans") || !has("en-US")) throw TextRecognitionFailure(kNoLanguages);
  options.languages = languages;
  options.automaticallyDetectsLanguage = false;
  options.usesLanguageCorrection = false;
  options.minimumTextHeight = 0;

  std::vector<platform::TextObservation> observations;
  try {
    observations = recognizer.recognize(*image, options);
  } catch (const platform::TextBeyondReadingBudget&) {
    throw TextRecognitionFailure(kTooMuchText);
  }
  if (observations.size() > static_cast<std::size_t>(kMaximumTextObservations))
    throw TextRecognitionFailure(kTooMuchText);

  const platform::Rect unit{0, 0, 1, 1};
  Json lines = Json::array();
  std::size_t total = 0;
  for (const auto& observation : observations) {
    if (observation.candidates.empty()) continue;
    const auto& best = observation.candidates.front();
    if (best.string.empty()) continue;
    total += utf16Length(best.string);
    if (total > kMaximumTextUnits) throw TextRecognitionFailure(kTooMuchText);
    const platform::Rect box = observation.boundingBox.intersection(unit);
    if (box.isNull() || !(box.width > 0) || !(box.height > 0)) continue;
    lines.push_back(Json{
        {"text", best.string},
        {"confidence", singlePrecision(best.confidence)},
        {"bounds", Json{{"x", box.minX()}, {"y", 1 - box.maxY()}, {"width", box.width},
                        {"height", box.height}}},
    });
  }
  return Event{{"type", "text-recognition-complete"}, {"lines", lines}};
}

}  // namespace clipvane
