#pragma once
// Drag-out: the host calls "drag" when the user drags a stack image out of its
// window. The session offers the image's file as a file reference and as a file
// promise that is fulfilled by copying the file, shows the thumbnail at the pointer,
// and tells the host through "ended", "written" and "write-error" events.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stack/Platform/StackPlatform.h"
#include "stack/Platform/StackScript.h"
#include "stack/Surface/EventQueue.h"

namespace clipvane::stack {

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

// A drag-out session started by "drag". Held in `sources` until "poll" prunes it, so
// that late promise writes still find it.
struct StackDragSource {
  std::string token;
  std::string file;
  // Platform clock seconds when the drag ended; empty while it runs.
  std::optional<double> ended;
};

// A drag source stays this long after its drag ended, for late promise writes.
inline constexpr double kDragSourceLifetime = 180.0;

struct DragOutState {
  // Created by the first successful "configure"; nothing is recorded before.
  std::optional<std::vector<std::shared_ptr<StackDragSource>>> sources;
  bool draggingOut = false;
};

// The drag-out side of the addon, a peer of the incoming drops: it owns its sessions
// and hands what happens to the event queue it is given.
class DragOut {
 public:
  // hidePanel: called as a session starts, so the drop panel never takes our own drag.
  DragOut(StackPlatform& platform, StackEventQueue& events, std::function<void()> hidePanel);
  DragOut(const DragOut&) = delete;
  DragOut& operator=(const DragOut&) = delete;

  // Starts recording sessions (the first successful "configure").
  void open();
  // "drag"(view handle, options JSON).
  ScriptResult drag(const ScriptArgs& args);
  // Ends a drag under way: no target may ask for its file after.
  void endDrag();
  // Forgets the sources whose drag ended more than kDragSourceLifetime ago.
  void pruneSources();
  bool draggingOut() const { return state_.draggingOut; }

  // The one serial queue on which promised files of every drag are written, one at
  // a time; created on the first request.
  std::shared_ptr<platform::SerialQueue> promiseQueue();

  DragOutState& state() { return state_; }
  const DragOutState& state() const { return state_; }

 private:
  class Delegate;

  StackPlatform& platform_;
  StackEventQueue& events_;
  std::function<void()> hidePanel_;
  DragOutState state_;
  std::shared_ptr<platform::SerialQueue> promiseQueue_;
};

// Standard Base64 with padding, no line breaks and nothing else; empty for any other
// text.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text);

// True when one of the names is a file manager's.
bool isFileManager(const std::vector<std::string>& windowClasses);

}  // namespace clipvane::stack
