#include "SuperResolution/SuperResolution.h"

#include <cmath>
#include <cstdint>

#include "Platform/ImageIO.h"
#include "Platform/ModelRuntime.h"
#include "Platform/PngWriter.h"
#include "Protocol/Events.h"
#include "Protocol/Json.h"
#include "SuperResolution/ModelCache.h"

namespace clipvane {
namespace {

using platform::ArrayDataType;
using platform::Bitmap;
using platform::MultiArray;

// Each tile yields kStep source pixels a side; the kMargin pixels around it only give the model
// context, so that neighbouring tiles meet without visible seams. kOutOffset is that margin at the
// doubled scale, skipped when storing.
constexpr int kStep = 192;
constexpr int kMargin = 32;
constexpr int kPatch = kStep + 2 * kMargin;  // 256
constexpr int kOutPatch = 2 * kPatch;        // 512
constexpr int kOutOffset = 2 * kMargin;      // 64
// Counts source pixels; the result holds four times as many, so up to 32 million.
constexpr std::int64_t kPixelLimit = 8'000'000;

[[noreturn]] void fail(const std::string& message) {
  throw CaptureFailure(kSuperResolutionDomain, 1, message);
}

const char* const kBadInput = "高清化图片无效或超过800万像素，请缩小选区";
const char* const kUnfinished = "图片处理未完成，请重试";

// Reflects p into 0 … n−1 without repeating the border pixel.
int mirror(int p, int n) {
  // The period would be 0 for a single pixel, and the remainder below would divide by it.
  if (n == 1) return 0;
  // For n = 5 the period is 8: p = 5 gives 3, and p = -2 becomes 6 and then 2. Because of the
  // remainder this also holds when p lies several widths outside, as with pictures narrower than
  // the margin.
  const int period = 2 * n - 2;
  int m = p % period;
  if (m < 0) m += period;
  return m < n ? m : period - m;
}

// Holds references only; superResolve owns all three objects for as long as the tiles run.
struct Job {
  const Bitmap& source;
  Bitmap& result;
  platform::Model& model;
};

template <typename T>
void storeTile(const MultiArray& out, const Job& job, int left, int top, int tileW, int tileH) {
  const T* data = static_cast<const T*>(out.data());
  const auto& s = out.strides();
  // The bounds follow the tile's real size, so a short tile at the right or bottom edge stays
  // inside the result.
  for (int o = 0; o < 2 * tileH; ++o) {
    const std::uint8_t* sourceRow = job.source.row(top + o / 2);
    std::uint8_t* d = job.result.row(2 * top + o) + static_cast<std::size_t>(2 * left) * 4;
    for (int c = 0; c < 2 * tileW; ++c, d += 4) {
      // The model returns no alpha, so each source pixel's alpha is repeated over its 2 x 2 block.
      const std::uint8_t alpha = sourceRow[static_cast<std::size_t>(left + c / 2) * 4 + 3];
      d[3] = alpha;
      for (int ch = 0; ch < 3; ++ch) {
        // Strides count elements and come from the runtime, so rows may be padded. With tightly
        // packed planes, o = c = 0 in the first channel gives 64 * 512 + 64 = 32832.
        const std::int64_t offset = ch * s[1] + (kOutOffset + o) * s[2] + (kOutOffset + c) * s[3];
        T v = data[offset];
        // Must come before the clamping: NaN compares false both times and would reach the integer
        // conversion.
        if (!std::isfinite(v)) fail(kUnfinished);
        if (v < T(0)) v = T(0);
        if (v > T(1)) v = T(1);
        // Multiplies the alpha back in, undoing the division in processTile: 0.5 at alpha 128 is
        // stored as 64, and no channel exceeds its alpha.
        d[ch] = static_cast<std::uint8_t>(std::round(v * T(alpha)));
      }
    }
  }
}

void processTile(const Job& job, int left, int top) {
  const Bitmap& source = job.source;
  const int width = source.width, height = source.height;
  // A height of 500 gives tiles at 0, 192 and 384, the last only 116 rows high. The patch is still
  // full size, with mirrored pixels in the remainder.
  const int tileH = std::min(kStep, height - top);
  const int tileW = std::min(kStep, width - left);

  MultiArray input({1, 3, kPatch, kPatch}, ArrayDataType::Float32);
  float* planes = static_cast<float*>(input.data());
  const std::size_t plane = static_cast<std::size_t>(kPatch) * kPatch;
  int columns[kPatch];
  // The mapping is the same for every row, so it is worked out once. At left = 0 the first entry
  // is column -32, which mirrors to column 32 if the picture is wide enough.
  for (int k = 0; k < kPatch; ++k) columns[k] = mirror(left + k - kMargin, width);
  for (int j = 0; j < kPatch; ++j) {
    const std::uint8_t* row = source.row(mirror(top + j - kMargin, height));
    float* red = planes + static_cast<std::size_t>(j) * kPatch;
    float* green = red + plane;
    float* blue = green + plane;
    for (int k = 0; k < kPatch; ++k) {
      const std::uint8_t* p = row + static_cast<std::size_t>(columns[k]) * 4;
      if (p[3] == 0) continue;  // the array starts zeroed
      const float a = static_cast<float>(p[3]);
      // The model gets colour without alpha: a byte of 64 at alpha 128 becomes 0.5.
      red[k] = static_cast<float>(p[0]) / a;
      green[k] = static_cast<float>(p[1]) / a;
      blue[k] = static_cast<float>(p[2]) / a;
    }
  }

  platform::Features outputs = job.model.predict({{"input", input}});
  auto it = outputs.find("output");
  if (it == outputs.end()) fail(kUnfinished);
  const MultiArray& out = it->second;
  const std::vector<std::int64_t> expected{1, 3, kOutPatch, kOutPatch};
  // storeTile reads through a raw pointer with four strides, so shape, stride count and data are
  // all checked first.
  if (out.shape() != expected || out.strides().size() != 4 || !out.data()) fail(kUnfinished);
  switch (out.dataType()) {
    case ArrayDataType::Float32: storeTile<float>(out, job, left, top, tileW, tileH); break;
    case ArrayDataType::Float64: storeTile<double>(out, job, left, top, tileW, tileH); break;
    default: fail(kUnfinished);
  }
}

}  // namespace

void srProgress(const std::string& stage, double progress) {
  // Our serialiser sorts keys; this line keeps its own order, so it is assembled here
  // from serialised parts.
  auto stageText = serializeJson(Json(stage));
  // JSON has no form for NaN or infinity, so such a progress line is dropped rather than written
  // broken.
  if (!stageText || !std::isfinite(progress)) return;
  writeEventLine("{\"type\":\"super-resolution-progress\",\"stage\":" + *stageText +
                 ",\"progress\":" + formatDouble(progress) + "}");
}

void superResolve(platform::Platform& platform, const std::string& input, const std::string& output,
                  const std::string& modelPath, const std::string& compiledPath,
                  const ProgressReporter& progress) {
  auto source = platform.images ? platform.images->sourceAtPath(input) : nullptr;
  if (!source) fail(kBadInput);
  // The header's size is checked before decoding so that a huge picture is refused
  // without being decoded; the decoded size is checked again.
  if (auto props = source->properties(); props && props->pixelWidth && props->pixelHeight &&
                                         *props->pixelWidth * *props->pixelHeight > kPixelLimit)
    fail(kBadInput);
  auto image = source->image();
  if (!image) fail(kBadInput);
  const int width = image->width(), height = image->height();
  if (width < 1 || height < 1 || static_cast<std::int64_t>(width) * height > kPixelLimit)
    fail(kBadInput);

  progress("prepare", 0);

  if (!platform.models) fail(kUnfinished);
  // Comes after the picture checks, so a refused picture never costs a model compilation.
  auto model = loadCachedModel(*platform.models, modelPath, compiledPath,
                               {{"input", {1, 3, kPatch, kPatch}}},
                               {platform::ComputeUnits::CPUAndGPU});

  Bitmap pixels = Bitmap::make(width, height, platform::PixelLayout::RGBA, true);
  if (!image->draw(pixels)) fail("无法读取截图像素");
  // Gives up this hold on the decoded picture before the much larger result is allocated.
  image.reset();

  Bitmap result = Bitmap::make(2 * width, 2 * height, platform::PixelLayout::RGBA, true);
  std::fill(result.pixels.begin(), result.pixels.end(), std::uint8_t{255});

  // Rounds up: a width of 500 gives (500 + 191) / 192 = 3 columns.
  const int rows = (height + kStep - 1) / kStep;
  const int columns = (width + kStep - 1) / kStep;
  const int total = rows * columns;
  int done = 0;
  Job job{pixels, result, *model};
  for (int top = 0; top < height; top += kStep) {
    for (int left = 0; left < width; left += kStep) {
      processTile(job, left, top);
      ++done;
      // Reported after each tile, so the last report is exactly 1; the PNG is still to be written
      // then.
      progress("inference", static_cast<double>(done) / total);
    }
  }

  if (!platform.png) fail("无法生成高清化PNG");
  switch (platform.png->write(output, result)) {
    case platform::PngWriteStatus::Written: break;
    case platform::PngWriteStatus::CannotCreate: fail("无法生成高清化PNG");
    case platform::PngWriteStatus::CannotFinalize: fail("无法写入高清化结果");
  }
}

}  // namespace clipvane
