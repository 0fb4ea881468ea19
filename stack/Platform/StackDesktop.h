#pragma once
// What the module asks of the desktop: the pointer, the screens, the drag pasteboard
// and the drop panel's window. Only the main thread calls these. A desktop that
// cannot be reached (no display) answers "button up" and a change count that never
// moves, so drops never happen.
//
// Coordinates are global points with the origin at the top-left corner of the
// desktop and y growing downward.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace clipvane::stack {

struct StackPoint {
  double x = 0, y = 0;
};

struct StackRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(StackPoint p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  bool operator==(const StackRect&) const = default;
};

// Pasteboard types as the desktop names them.
inline constexpr const char* kTypeFileUrl = "text/uri-list";
inline constexpr const char* kTypePng = "image/png";
inline constexpr const char* kTypeTiff = "image/tiff";
inline constexpr const char* kTypeJpeg = "image/jpeg";
inline constexpr const char* kTypeWebp = "image/webp";
inline constexpr const char* kTypeHeic = "image/heic";
inline constexpr const char* kTypeHeif = "image/heif";
inline constexpr const char* kTypeGif = "image/gif";
inline constexpr const char* kTypeFilePromise = "XdndDirectSave0";

// The bytes of one type of a drag, or why there are none.
struct StackDragData {
  std::optional<platform::ErrorInfo> error;
  std::vector<std::uint8_t> bytes;
};

// A file promise's delivery: the path of the file the source wrote (or the desktop
// wrote for it), or why there is none.
struct StackPromiseDelivery {
  std::optional<platform::ErrorInfo> error;
  std::string path;
};

// A drag released over the drop panel. Reads complete later, on the main thread.
class StackDragInfo {
 public:
  virtual ~StackDragInfo() = default;
  virtual std::vector<std::string> types() const = 0;
  // Where the pointer was when the drag was released.
  virtual StackPoint location() const = 0;
  // At most `maxBytes`; more fails the read.
  virtual void readData(const std::string& type, std::uint64_t maxBytes, std::function<void(StackDragData)> done) = 0;
  // Asks the source to deliver its one promised file into `directory`.
  virtual void receivePromise(const std::string& directory, std::function<void(StackPromiseDelivery)> done) = 0;
};

// What the panel's window asks of the module while a drag is over it.
class StackDropHandler {
 public:
  virtual ~StackDropHandler() = default;
  // The caption the card shows now.
  virtual std::string caption() = 0;
  // True when a drag with these types would be taken (a copy); asked on entry and
  // on every move.
  virtual bool acceptsDrag(const std::vector<std::string>& types) = 0;
  // The drag was released over the panel. `done` tells the source, once, whether
  // the drop was taken.
  virtual void performDrop(std::shared_ptr<StackDragInfo> drag, std::function<void(bool taken)> done) = 0;
};

// The drop panel as the module state holds it; created on first need.
class StackPanel {
 public:
  virtual ~StackPanel() = default;
  // Moves the panel to `frame`, redraws it and shows it over every window without
  // taking the focus.
  virtual void show(StackRect frame) = 0;
  // Hides the panel; nothing happens when it is not shown.
  virtual void orderOut() = 0;
};

class StackDesktop {
 public:
  virtual ~StackDesktop() = default;
  // How often the drag pasteboard has changed hands since the desktop was opened.
  virtual std::int64_t dragPasteboardChangeCount() = 0;
  // The types the drag pasteboard offers now.
  virtual std::vector<std::string> dragPasteboardTypes() { return {}; }
  // True while the primary mouse button is held down.
  virtual bool primaryButtonDown() = 0;
  virtual StackPoint pointerLocation() { return {}; }
  // The screens' full frames, the primary screen first; empty when none is known.
  virtual std::vector<StackRect> screens() { return {}; }
  // Where a drag is that the desktop sees only once it reaches a corner zone (one from
  // a native application of a Wayland session, seen from Xwayland); empty while no
  // such drag is there.
  virtual std::optional<StackPoint> cornerDragLocation() { return std::nullopt; }
  // The drop panel's window, hidden; null when the desktop cannot make one.
  virtual std::shared_ptr<StackPanel> makePanel(StackDropHandler&) { return nullptr; }
};

}  // namespace clipvane::stack
