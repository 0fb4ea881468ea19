#pragma once
// The module surface: "configure", "poll", "drag", "releaseDrop", "close" and the event queue
// that hands everything that happens between two calls to the host. Every function
// runs on the main thread; work elsewhere hands its results back through the main
// queue before it touches anything here.
#include <cstddef>
#include <string>

#include "stack/Drag/DragOut.h"
#include "stack/Module/IncomingDrops.h"
#include "stack/Module/ModuleState.h"
#include "stack/Platform/StackPlatform.h"
#include "stack/Platform/StackScript.h"
#include "stack/Surface/EventQueue.h"

namespace clipvane::stack {

inline constexpr const char* kConfigureInvalid = "拖放配置无效";

class StackModule final {
 public:
  explicit StackModule(StackPlatform platform);
  StackModule(const StackModule&) = delete;
  StackModule& operator=(const StackModule&) = delete;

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

  // The one way into the queue (StackEventQueue::push).
  void pushEvent(Event event);

  // Forgets the drop with this token and deletes its folder; an unknown token does
  // nothing.
  void releaseIncoming(const std::string& token) { incoming_.release(token); }

  // Hides the drop panel when it exists.
  void orderPanelOut();

  // The drop panel's answers (StackDropHandler), also for tests.
  StackDropHandler& dropHandler() { return incoming_; }
  IncomingDrops& incoming() { return incoming_; }

  ModuleState& state() { return state_; }
  const ModuleState& state() const { return state_; }
  StackPlatform& platform() { return platform_; }
  StackEventQueue& events() { return events_; }
  DragOut& dragOut() { return dragOut_; }

 private:
  StackPlatform platform_;
  ModuleState state_;
  StackEventQueue events_;
  DragOut dragOut_;
  IncomingDrops incoming_;
};

}  // namespace clipvane::stack
