#pragma once
// The module surface: "configure", "poll", "drag", "releaseDrop", "close" and the event queue
// that hands everything that happens between two calls to the host. Every function
// runs on the main thread; work elsewhere hands its results back through the main
// queue before it touches anything here.
#include <cstddef>
#include <string>

#include "stack/Module/ModuleState.h"
#include "stack/Platform/StackPlatform.h"
#include "stack/Platform/StackScript.h"

namespace clipvane::stack {

inline constexpr const char* kConfigureInvalid = "拖放配置无效";
inline constexpr const char* kNoticeRefused = "未能接收图片，请先保存图片再拖入";
inline constexpr const char* kNoticeOverCapacity = "图片数量超出剩余容量，此次未加入图片";
inline constexpr const char* kNoticeTimedOut = "接收图片超时，请重试或先保存图片再拖入";
inline constexpr const char* kNoticePromiseFailed = "未能接收网页图片，请先保存图片再拖入";
// Limits of received drops.
inline constexpr std::uint64_t kMaxImageItemBytes = 100'000'000;
inline constexpr std::uint64_t kMaxImageDropBytes = 1'000'000'000;
inline constexpr std::uint64_t kMaxPromisedFileBytes = 100'000'000;
inline constexpr double kIncomingDropTimeout = 60.0;
inline constexpr unsigned int kDropDirectoryMode = 0700;
inline constexpr const char* kDropDirectoryPrefix = "clipvane-drop-";
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::int64_t kMaxAvailable = 50;
// A drag source stays this long after its drag ended, for late promise writes.
inline constexpr double kDragSourceLifetime = 180.0;

class StackModule final : private StackDropHandler {
 public:
  explicit StackModule(StackPlatform platform);

  ScriptResult configure(const ScriptArgs& args);
  ScriptResult poll(const ScriptArgs& args);
  ScriptResult drag(const ScriptArgs& args);
  ScriptResult releaseDrop(const ScriptArgs& args);
  ScriptResult closeDrop(const ScriptArgs& args);

  // Ends a drag-out under way, switches drops off and deletes every temporary drop
  // folder. Also the clean-up hook when the host's script environment is torn down.
  void closeReceiver();
  // Deletes every temporary drop folder and nothing else: the process is ending
  // without the environment's clean-up (process.exit()), so nothing may be called
  // back any more.
  void removeDropFolders();

  // The one way into the queue: dropped without a trace before the first
  // "configure" and while kMaxQueuedEvents events wait.
  void pushEvent(Event event);

  // Forgets the drop with this token and deletes its folder; an unknown token does
  // nothing.
  void releaseIncoming(const std::string& token);

  // Hides the drop panel when it exists.
  void orderPanelOut();

  // The drop panel's answers (StackDropHandler), also for tests.
  StackDropHandler& dropHandler() { return *this; }

  // Creates, registers and arms a drop received into a fresh temporary folder;
  // null when the folder cannot be created.
  std::shared_ptr<StackIncomingDrop> newIncoming(StackPoint point);
  // Reports a completed drop, or releases it when drops were switched off since it
  // started or it no longer fits.
  void commitIncoming(const std::shared_ptr<StackIncomingDrop>& drop);

  // The one serial queue on which promised files of every drag are written, one at
  // a time; created on the first request.
  std::shared_ptr<platform::SerialQueue> promiseQueue();

  ModuleState& state() { return state_; }
  const ModuleState& state() const { return state_; }
  StackPlatform& platform() { return platform_; }

 private:
  void pruneSources();
  // Deletes the drop folders that processes before this one left behind.
  void sweepAbandonedDropFolders();

  std::string caption() override;
  bool acceptsDrag(const std::vector<std::string>& types) override;
  // The panel is shown, by the last "poll", for the drag the pasteboard holds now.
  bool panelShownForThisDrag();
  void performDrop(std::shared_ptr<StackDragInfo> drag, std::function<void(bool taken)> done) override;

  // The three kinds of drop content, in order of preference.
  void dropFileReferences(const std::vector<std::string>& paths, StackPoint point, std::function<void(bool)> done);
  void dropImageData(std::shared_ptr<StackDragInfo> drag, const std::string& type, StackPoint point,
                     std::function<void(bool)> done);
  void dropPromise(std::shared_ptr<StackDragInfo> drag, StackPoint point, std::function<void(bool)> done);
  void promiseCompleted(std::shared_ptr<StackIncomingDrop> drop, std::string target, bool ok, std::size_t index);
  // A drop's failure notice, unless drops were switched off since it started.
  void noticeIfCurrent(const StackIncomingDrop& drop, const char* message);
  // "x" and "y" of an event: points from the top-left corner of the primary screen.
  void addPoint(Event& event, StackPoint point);
  bool stillCurrent(std::uint64_t generation) const { return state_.enabled && generation == state_.dropGeneration; }

  StackPlatform platform_;
  ModuleState state_;
  std::shared_ptr<platform::SerialQueue> promiseQueue_;
};

}  // namespace clipvane::stack
