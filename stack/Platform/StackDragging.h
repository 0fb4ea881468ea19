#pragma once
// What the module asks of the desktop to drag a stack image out of the host's window:
// whether the host's window still exists, and a drag session that offers the file as
// a file reference and as a file promise, shows the thumbnail at the pointer and
// reports how it ended. Only the main thread calls these.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Error.h"

namespace clipvane::stack {

// How a drag session ended, as the desktop saw it.
struct DragEnd {
  // A target took the drop.
  bool accepted = false;
  // The class names (WM_CLASS instance and class) of the application window under
  // the end point, the module's own windows and the drag image skipped; empty when
  // there is none.
  std::vector<std::string> windowClasses;
};

// What a session offers and shows.
struct DragStart {
  // The host's window the drag starts from.
  std::uint64_t window = 0;
  // Absolute path of the dragged file.
  std::string file;
  // The thumbnail's pixels (premultiplied RGBA) and the size in points it is shown
  // at, centred on the pointer.
  platform::Bitmap image;
  double width = 0;
  double height = 0;
};

// Called back on the main thread by a running or ended session.
class StackDragDelegate {
 public:
  virtual ~StackDragDelegate() = default;
  // The session ended; called once.
  virtual void dragEnded(const DragEnd& end) = 0;
  // A target asked for the promised file at `path` (the place it chose, ending in
  // the file's own name). `done` may be called on any thread, once, with the write's
  // error or none after success.
  virtual void writePromise(const std::string& path,
                            std::function<void(std::optional<platform::ErrorInfo>)> done) = 0;
};

class StackDragging {
 public:
  virtual ~StackDragging() = default;
  // True while `window` names an existing window.
  virtual bool windowExists(std::uint64_t window) = 0;
  // Starts a session; throws platform::PlatformError when it cannot start. The
  // session keeps `delegate` until it has ended and its promise can no longer be
  // asked for.
  virtual void beginDrag(const DragStart& start, std::shared_ptr<StackDragDelegate> delegate) = 0;
  // Ends a running session at once, unaccepted: after it no target can ask for the
  // file any more. Nothing when no session runs.
  virtual void endDrag() {}
};

}  // namespace clipvane::stack
