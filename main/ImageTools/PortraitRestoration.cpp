#include "ImageTools/PortraitRestoration.h"

#include <filesystem>
#include <system_error>

#include "ImageTools/FaceRestoration.h"
#include "ImageTools/Portrait.h"
#include "Platform/ImageIO.h"
#include "Platform/ModelRuntime.h"
#include "Platform/PngWriter.h"
#include "SuperResolution/ModelCache.h"

namespace clipvane {
namespace {

constexpr double kBackgroundShare = 0.65;

// The picture drawn into a zeroed premultiplied RGBA bitmap of its own size.
platform::Bitmap pixels(const platform::Image& picture) {
  platform::Bitmap bitmap = platform::Bitmap::make(picture.width(), picture.height(), platform::PixelLayout::RGBA, true);
  if (!picture.draw(bitmap)) throw portraitFailure("无法读取人像");
  return bitmap;
}

// Removes the intermediate picture however the call ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { remove(); }
  // Removing a file that is already gone does nothing and errors are ignored, so this can run at
  // the end of a successful call and again in the destructor.
  void remove() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // A copy's destructor would delete the file while it is still needed.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// Where the background pass writes: beside the result. A file of that name that is
// already there is not ours to replace or remove, so the picture then takes a
// numbered name of its own.
std::string intermediatePath(const std::string& output) {
  std::string path = output + ".background.png";
  std::error_code error;
  for (int n = 2; n < 1000 && std::filesystem::exists(std::filesystem::symlink_status(path, error)); ++n)
    path = output + "." + std::to_string(n) + ".background.png";
  return path;
}

}  // namespace

void performPortraitRestoration(platform::Platform& platform, const std::string& input,
                                const std::string& output, const std::string& backgroundModel,
                                const std::string& faceModel, const ProgressReporter& progress) {
  if (!platform.images || !platform.faces || !platform.models || !platform.png)
    throw platform::PlatformError(platform::kUnexpectedErrorDomain, 1, "picture tools are not available");
  auto picture = portraitImage(*platform.images, input);
  const auto alignments = faceAlignments(*platform.faces, *picture);

  const std::string intermediate = intermediatePath(output);
  RemoveOnExit cleanup(intermediate);
  superResolve(platform, input, intermediate, backgroundModel, backgroundModel + "c",
               [&](const std::string& stage, double fraction) {
                 progress(stage, stage == "inference" ? fraction * kBackgroundShare : fraction);
               });

  progress("prepare", 0);
  auto model = loadCachedModel(*platform.models, faceModel, faceModel + "c", {{"input", {1, 3, 512, 512}}},
                               {platform::ComputeUnits::CPUOnly});

  const platform::Bitmap inputPixels = pixels(*picture);
  picture.reset();

  auto source = platform.images->sourceAtPath(intermediate);
  auto background = source ? source->image() : nullptr;
  if (!background || background->width() != 2 * inputPixels.width ||
      background->height() != 2 * inputPixels.height)
    throw portraitFailure("无法读取高清化结果");
  platform::Bitmap result = pixels(*background);
  background.reset();

  const std::size_t count = alignments.size();
  for (std::size_t i = 0; i < count; ++i) {
    processFace({inputPixels, *model, result}, alignments[i]);
    progress("inference", kBackgroundShare + (1 - kBackgroundShare) * static_cast<double>(i + 1) /
                                                 static_cast<double>(count));
  }

  switch (platform.png->write(output, result)) {
    case platform::PngWriteStatus::Written: break;
    case platform::PngWriteStatus::CannotCreate: throw portraitFailure("无法生成人像结果");
    case platform::PngWriteStatus::CannotFinalize: throw portraitFailure("无法写入人像结果");
  }
  cleanup.remove();
}

void restorePortrait(platform::Platform& platform, const std::string& input, const std::string& output,
                     const std::string& backgroundModel, const std::string& faceModel,
                     const ProgressReporter& progress) {
  try {
    performPortraitRestoration(platform, input, output, backgroundModel, faceModel, progress);
  } catch (...) {
    rethrowAsPortraitError(std::current_exception());
  }
}

}  // namespace clipvane
