#pragma once
// Drag-out: the host calls "drag" when the user drags a stack image out of its
// window. The session offers the image's file as a file reference and as a file
// promise that is fulfilled by copying the file, shows the thumbnail at the pointer,
// and tells the host through "ended", "written" and "write-error" events.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stack/Platform/StackScript.h"

namespace clipvane::stack {

class StackModule;

inline constexpr const char* kDragWindowInvalid = "拖放窗口无效";
inline constexpr const char* kDragImageInvalid = "拖放图片无效";
inline constexpr const char* kDragNotPressed = "请长按图片并拖出牌堆";
inline constexpr const char* kDragWindowClosed = "拖放窗口已关闭";
inline constexpr const char* kDragFileMissing = "原图片已失效";
inline constexpr const char* kDragThumbnailInvalid = "拖放缩略图无效";
// The largest thumbnail taken, in pixels: far more than the drag image shows.
inline constexpr std::int64_t kMaxThumbnailPixels = 4'000'000;
// The desktop refused to start the session (it could not take the drag selection).
inline constexpr const char* kDragNotStarted = "无法开始拖放，请重试";

// The box the thumbnail is fitted into, enlarged or reduced with its aspect kept.
inline constexpr double kDragImageWidth = 154;
inline constexpr double kDragImageHeight = 104;

// Window classes of the desktop's file managers, compared without case.
extern const std::array<const char*, 8> kFileManagerClasses;

// "drag"(view handle, options JSON).
ScriptResult dragOut(StackModule& module, const ScriptArgs& args);

// Standard Base64 with padding, no line breaks and nothing else; empty for any other
// text.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text);

// True when one of the names is a file manager's.
bool isFileManager(const std::vector<std::string>& windowClasses);

}  // namespace clipvane::stack
