#pragma once
// Image import: checks an image file (size, type, pixel dimensions), writes a
// full-size PNG with its orientation applied, and answers with the copy's pixel size
// and a small PNG thumbnail as a data URL. The checks on the arguments run on the
// script thread; the work runs on a worker thread and touches no module state.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stack/Platform/StackScript.h"

namespace clipvane::platform {
class Dispatcher;
class ImageIO;
class PngWriter;
}  // namespace clipvane::platform

namespace clipvane::stack {

class StackFiles;

inline constexpr const char* kPreparePathInvalid = "图片路径无效";
inline constexpr const char* kPrepareFileInvalid = "请选择不超过 100 MB 的图片文件";
inline constexpr const char* kPrepareUnreadable = "无法读取图片";
inline constexpr const char* kPrepareUnsupportedType = "支持 PNG、JPEG、WebP、HEIC、TIFF 和 GIF 图片";
inline constexpr const char* kPrepareTooLarge = "图片不能超过 6400 万像素或单边 16384 像素";
inline constexpr const char* kPrepareDamaged = "图片内容损坏，无法读取";
inline constexpr const char* kPrepareCacheWrite = "图片缓存写入失败";
inline constexpr const char* kPrepareCancelled = "图片处理已取消";

inline constexpr std::uint64_t kMaxImportBytes = 100'000'000;
inline constexpr double kMaxImportSide = 16384;
inline constexpr double kMaxImportPixels = 64'000'000;
inline constexpr double kThumbnailWidth = 360;
inline constexpr double kThumbnailHeight = 260;

// The types import accepts, in this order.
extern const std::array<const char*, 7> kSupportedImageTypes;

// One call of "prepare": travels to the worker and back.
struct PrepareJob {
  std::string inputPath;
  std::string outputPath;
  // JSON text of the result record; empty until the work has built it.
  std::string resultJson;
  // The user-facing failure message; empty means success.
  std::string errorMessage;
};

struct ImportServices {
  // Runs the thumbnail beside the full image; without one, one after the other.
  std::shared_ptr<platform::Dispatcher> dispatcher;
  StackFiles* files = nullptr;
  platform::ImageIO* images = nullptr;
  platform::PngWriter* png = nullptr;
};

// The synchronous checks of "prepare": exactly two strings, both absolute paths.
// Empty when "prepare" must throw kPreparePathInvalid.
std::optional<PrepareJob> prepareJobFromArguments(const ScriptArgs& args);

// The work of one call, on a worker thread.
void prepareWork(PrepareJob& job, const ImportServices& services);

// How the promise settles once the work has come back (or was cancelled before it
// ran): resolved with the result text, or rejected with a message.
struct PrepareOutcome {
  bool resolved = false;
  std::string text;  // the result JSON when resolved, the rejection message otherwise
};
PrepareOutcome prepareOutcome(const PrepareJob& job, bool workRan);

// The long side a thumbnail of a picture of this size gets: it fits into
// 360 × 260, is never enlarged and keeps at least one pixel.
int thumbnailMaxPixelSize(double width, double height);

// Standard Base64 with padding and no line breaks.
std::string base64(const std::uint8_t* bytes, std::size_t size);

}  // namespace clipvane::stack
