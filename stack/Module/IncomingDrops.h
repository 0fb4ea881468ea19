#pragma once
// Drops on the panel, a peer of drag-out: it owns the drops under way and hands what
// happens to the event queue it is given. It reads the module's settings (drops on,
// the room left, the panel shown for this drag) and never changes them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stack/Module/ModuleState.h"
#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackPlatform.h"
#include "stack/Surface/EventQueue.h"

namespace clipvane::stack {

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

class IncomingDrops final : public StackDropHandler {
 public:
  // draggingOut: whether a drag-out of ours runs, which no drop may take.
  IncomingDrops(StackPlatform& platform, StackEventQueue& events, const ModuleState& settings,
                std::function<bool()> draggingOut, std::function<void()> hidePanel);
  IncomingDrops(const IncomingDrops&) = delete;
  IncomingDrops& operator=(const IncomingDrops&) = delete;

  // Creates, registers and arms a drop received into a fresh temporary folder;
  // null when the folder cannot be created.
  std::shared_ptr<StackIncomingDrop> newIncoming(StackPoint point);
  // Reports a completed drop, or releases it when drops were switched off since it
  // started or it no longer fits.
  void commitIncoming(const std::shared_ptr<StackIncomingDrop>& drop);
  // Forgets the drop with this token and deletes its folder; an unknown token does
  // nothing.
  void release(const std::string& token);
  void releaseAll();
  // Deletes every temporary drop folder and nothing else.
  void removeFolders();
  // Deletes the drop folders that processes before this one left behind.
  void sweepAbandonedFolders();

  // Created by the first drop; by token.
  std::optional<std::map<std::string, std::shared_ptr<StackIncomingDrop>>>& drops() { return drops_; }

  std::string caption() override;
  bool acceptsDrag(const std::vector<std::string>& types) override;
  void performDrop(std::shared_ptr<StackDragInfo> drag, std::function<void(bool taken)> done) override;

 private:
  // The panel is shown, by the last "poll", for the drag the pasteboard holds now.
  bool panelShownForThisDrag();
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
  bool stillCurrent(std::uint64_t generation) const {
    return settings_.enabled && generation == settings_.dropGeneration;
  }

  StackPlatform& platform_;
  StackEventQueue& events_;
  const ModuleState& settings_;
  std::function<bool()> draggingOut_;
  std::function<void()> hidePanel_;
  std::optional<std::map<std::string, std::shared_ptr<StackIncomingDrop>>> drops_;
};

}  // namespace clipvane::stack
