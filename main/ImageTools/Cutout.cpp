#include "ImageTools/Cutout.h"

#include <cstdint>

#include "ImageTools/SubjectMask.h"
#include "Platform/ForegroundMask.h"
#include "Platform/ImageIO.h"
#include "Platform/ModelRuntime.h"
#include "Platform/PngWriter.h"
#include "Protocol/Errors.h"

namespace clipvane {
namespace {

constexpr std::int64_t kCutoutPixelLimit = 16'000'000;

CaptureFailure cutoutError(const std::string& message) {
  return CaptureFailure(kCutoutErrorDomain, 1, message);
}

CaptureFailure missingModel() { return cutoutError(missingPartMessage(kSubjectModelPart)); }

std::shared_ptr<platform::Model> openSubjectModel(platform::Platform& platform) {
  if (!platform.models) throw missingModel();
  try {
    return platform.models->open(platform.models->shippedModelPath(kSubjectModelPart),
                                 {platform::ComputeUnits::All});
  } catch (const platform::PlatformError&) {
    throw missingModel();  // missing, unreadable or no model: the installation is broken
  }
}

}  // namespace

void extractForeground(platform::Platform& platform, const std::string& input, const std::string& output) {
  if (!platform.foreground || !platform.foreground->available())
    throw cutoutError("抠图需要 macOS 14 或更新版本，请升级系统后再使用。");
  // Before the picture is looked at: a broken installation is reported as such
  // whatever the picture.
  auto model = openSubjectModel(platform);

  constexpr const char* kInvalid = "抠图图片无效或过大，请缩小框选范围";
  auto source = platform.images ? platform.images->sourceAtPath(input) : nullptr;
  auto image = source ? platform::decodeWithin(*source, kCutoutPixelLimit) : nullptr;
  if (!image) throw cutoutError(kInvalid);
  const int width = image->width(), height = image->height();
  // Pixels are decoded lazily: a file damaged past its header fails only here, and is
  // as invalid as one that cannot be opened.
  auto pixels = image->bitmap(platform::PixelLayout::RGBA, true);
  if (!pixels) throw cutoutError(kInvalid);
  image.reset();

  platform::Features outputs;
  try {
    outputs = model->predict({{kSubjectModelInput, subjectModelInput(*pixels)}});
  } catch (const platform::PlatformError&) {
    throw missingModel();  // a model that does not take the picture is not the one shipped
  }
  model.reset();
  auto map = outputs.find(kSubjectModelOutput);
  const auto probabilities = map == outputs.end() ? std::vector<float>{} : subjectProbabilities(map->second);
  if (probabilities.empty()) throw missingModel();
  outputs.clear();

  // The seeds stay: what the model was sure of decides, after refinement, which parts
  // are subjects at all.
  auto seeds = subjectSeeds(probabilities, width, height);
  std::vector<std::uint8_t> coverage = platform.foreground->refine(*pixels, seeds);
  const auto mask = subjectInstances(coverage, seeds, width, height);
  coverage = {};
  seeds = {};
  if (mask.allInstances.empty()) throw cutoutError("没有识别到主体，请缩小框选范围后重试");

  // All instances, none preferred over another, uncropped.
  platform::Bitmap masked = platform.foreground->maskedImage(mask, mask.allInstances, *pixels);
  if (masked.width != width || masked.height != height || masked.pixels.empty())
    throw cutoutError("无法生成透明主体图片");
  pixels.reset();

  if (!platform.png) throw cutoutError("无法生成透明主体图片");
  switch (platform.png->write(output, masked)) {
    case platform::PngWriteStatus::Written:
      return;
    case platform::PngWriteStatus::CannotCreate:
      throw cutoutError("无法生成透明主体图片");
    case platform::PngWriteStatus::CannotFinalize:
      throw cutoutError("无法写入抠图结果");
  }
}

}  // namespace clipvane
