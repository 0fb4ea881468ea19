#pragma once
// What the module asks of the desktop: the pointer's buttons and the drag pasteboard.
// Only the main thread calls these. A desktop that cannot be reached (no display)
// answers "button up" and a change count that never moves, so drops never happen.
#include <cstdint>

namespace clipvane::stack {

// The drop panel as the module state holds it; created on first need.
class StackPanel {
 public:
  virtual ~StackPanel() = default;
  // Hides the panel; nothing happens when it is not shown.
  virtual void orderOut() = 0;
};

class StackDesktop {
 public:
  virtual ~StackDesktop() = default;
  // How often the drag pasteboard has changed hands since the desktop was opened.
  virtual std::int64_t dragPasteboardChangeCount() = 0;
  // True while the primary mouse button is held down.
  virtual bool primaryButtonDown() = 0;
};

}  // namespace clipvane::stack
