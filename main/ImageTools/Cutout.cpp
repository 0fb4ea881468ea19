/*
 * Decodes a picture under a pixel limit, has the platform detect its foreground instances, masks
 * out the rest and writes the result as PNG. Each stage checks what it got and stops with a
 * cut-out error, so the writer is reached only with a full-size masked bitmap.
 */
#include "ImageTools/Cutout.h"

#include <cstdint>

#include "Platform/ForegroundMask.h"
#include "Platform/ImageIO.h"
#include "Platform/PngWriter.h"

namespace clipvane {
namespace {

constexpr std::int64_t kCutoutPixelLimit = 16'000'000;

platform::PlatformError cutoutError(const std::string& message) {
  return platform::PlatformError(kCutoutErrorDomain, 1, message);
}

}  // namespace

void extractForeground(platform::Platform& platform, const std::string& input, const std::string& output) {
  // Tested first, so an unsupported system is reported before the input file is opened.
  if (!platform.foreground || !platform.foreground->available())
    throw cutoutError("抠图需要 macOS 14 或更新版本，请升级系统后再使用。");

  constexpr const char* kInvalid = "抠图图片无效或过大，请缩小框选范围";
  auto source = platform.images ? platform.images->sourceAtPath(input) : nullptr;
  auto image = source ? platform::decodeWithin(*source, kCutoutPixelLimit) : nullptr;
  // No image service, no source and a refused decode all arrive here as null, so one test covers
  // them.
  if (!image) throw cutoutError(kInvalid);
  const int width = image->width(), height = image->height();
  // Pixels are decoded lazily: a file damaged past its header fails only here, and is
  // as invalid as one that cannot be opened.
  auto pixels = image->bitmap(platform::PixelLayout::RGBA, true);
  if (!pixels) throw cutoutError(kInvalid);

  auto mask = platform.foreground->detect(*pixels);
  if (!mask || mask->allInstances.empty()) throw cutoutError("没有识别到主体，请缩小框选范围后重试");

  // All instances, none preferred over another, uncropped.
  platform::Bitmap masked = platform.foreground->maskedImage(*mask, mask->allInstances, *pixels);
  // The mask step must keep the input's size; a cropped or empty result is refused rather than
  // written.
  if (masked.width != width || masked.height != height || masked.pixels.empty())
    throw cutoutError("无法生成透明主体图片");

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
