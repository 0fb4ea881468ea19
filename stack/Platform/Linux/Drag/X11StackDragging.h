#pragma once
// Drag-out on X11: the addon as an XDND source on its own connection, without a
// pointer grab, with the thumbnail in an override-redirect window that follows the
// pointer, offering the file as text/uri-list and as an X Direct Save promise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "stack/Platform/Linux/X11/StackXConnection.h"
#include "stack/Platform/StackDragging.h"

namespace clipvane::stack::linux_impl {

class X11StackDragging final : public StackDragging, public std::enable_shared_from_this<X11StackDragging> {
 public:
  // `scale`: pixels per point of the desktop (Xft.dpi / 96).
  static std::shared_ptr<X11StackDragging> create(std::shared_ptr<StackXConnection> x,
                                                  std::shared_ptr<platform::SerialQueue> mainQueue, double scale);
  ~X11StackDragging() override;

  bool windowExists(std::uint64_t window) override;
  void beginDrag(const DragStart& start, std::shared_ptr<StackDragDelegate> delegate) override;
  void endDrag() override;

  struct Session;

 private:
  X11StackDragging(std::shared_ptr<StackXConnection> x, std::shared_ptr<platform::SerialQueue> mainQueue);
  void handle(const xcb_generic_event_t& event);
  void answerSelection(const xcb_selection_request_event_t& request);
  void prepareInput();
  void readEscapeKeys();

  std::shared_ptr<StackXConnection> x_;
  std::shared_ptr<platform::SerialQueue> main_;
  std::uint64_t listener_ = 0;
  // The window that owns the drag selection and carries the offered types and the
  // promised file's name; made once, never mapped.
  xcb_window_t sourceWindow_ = 0;
  std::uint8_t xinputOpcode_ = 0;
  bool rawEvents_ = false;
  double scale_ = 1;
  // Key codes that give Escape, read when a drag starts.
  std::vector<std::uint8_t> escapeKeys_;
  xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
  // The running session, or the last one (which answers no request any more).
  std::shared_ptr<Session> session_;
  // In a Wayland session the running drag also offers the picture as image/png.
  bool offersPng_ = false;
};

}  // namespace clipvane::stack::linux_impl
