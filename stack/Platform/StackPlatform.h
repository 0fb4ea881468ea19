#pragma once
// The platform the addon runs on: one object per facility. The addon's binding wires
// the Linux implementations; tests wire fakes.
#include <memory>

#include "Platform/Dispatch.h"
#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackDragging.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::platform {
class ImageIO;
class PngWriter;
}  // namespace clipvane::platform

namespace clipvane::stack {

struct StackPlatform {
  // Clock and queues of work that runs off the main thread.
  std::shared_ptr<platform::Dispatcher> dispatcher;
  // The host's main thread: the only place where module state is touched. Work on
  // other threads hands its results back through it.
  std::shared_ptr<platform::SerialQueue> mainQueue;
  std::shared_ptr<StackDesktop> desktop;
  // Drag-out sessions; absent where no desktop can be reached.
  std::shared_ptr<StackDragging> dragging;
  std::shared_ptr<StackFiles> files;
  std::shared_ptr<platform::ImageIO> images;
  std::shared_ptr<platform::PngWriter> png;
};

}  // namespace clipvane::stack
