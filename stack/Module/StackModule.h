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
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::int64_t kMaxAvailable = 50;
// A drag source stays this long after its drag ended, for late promise writes.
inline constexpr double kDragSourceLifetime = 180.0;

class StackModule {
 public:
  explicit StackModule(StackPlatform platform);

  ScriptResult configure(const ScriptArgs& args);
  ScriptResult poll(const ScriptArgs& args);
  ScriptResult drag(const ScriptArgs& args);
  ScriptResult releaseDrop(const ScriptArgs& args);
  ScriptResult closeDrop(const ScriptArgs& args);

  // Switches drops off and deletes every temporary drop folder. Also the clean-up
  // hook when the host's script environment is torn down.
  void closeReceiver();

  // The one way into the queue: dropped without a trace before the first
  // "configure" and while kMaxQueuedEvents events wait.
  void pushEvent(Event event);

  // Forgets the drop with this token and deletes its folder; an unknown token does
  // nothing.
  void releaseIncoming(const std::string& token);

  // Hides the drop panel when it exists.
  void orderPanelOut();

  // The one serial queue on which promised files of every drag are written, one at
  // a time; created on the first request.
  std::shared_ptr<platform::SerialQueue> promiseQueue();

  ModuleState& state() { return state_; }
  const ModuleState& state() const { return state_; }
  StackPlatform& platform() { return platform_; }

 private:
  void pruneSources();

  StackPlatform platform_;
  ModuleState state_;
  std::shared_ptr<platform::SerialQueue> promiseQueue_;
};

}  // namespace clipvane::stack
