#pragma once
// How an Xwayland client sees a drag of a native Wayland application come into a
// corner zone. While such a drag stays over Wayland windows the X server shows nothing
// of it (the pointer stands still, no button is down); the compositor's bridge only
// takes the XdndSelection when the drag starts, and speaks XDND to the X window under
// the pointer once the drag gets there.
//
// So each corner zone gets a transparent override-redirect window, XdndAware, mapped
// only while a drag may be under way: from the moment the drag selection changes hands
// to someone else (a drag starts), so the bridge finds it and sends XdndEnter when the
// drag arrives; the panel, shown above, takes over from there. A window with an empty
// input shape would cost nothing to keep mapped, but mutter reads the input shape only
// at the map, and picks through such a window for drags as for clicks: mapping is the
// switch. The windows go as soon as the drag is over: at its drop, when the pointer
// meets them with no drag under way (motion events, which never come during a drag),
// and when the drag carries nothing to drop, so what lies beneath gets it.
#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "stack/Platform/Linux/X11/StackXConnection.h"
#include "stack/Platform/StackDesktop.h"

namespace clipvane::stack::linux_impl {

class StackXwaylandCorners {
 public:
  // `typesSeen` hears the types of a drag that reaches a corner; it answers whether
  // any of them can be dropped.
  using TypesSeen = std::function<bool(const std::vector<xcb_atom_t>&)>;
  // Throws platform::PlatformError when the windows cannot be made.
  StackXwaylandCorners(std::shared_ptr<StackXConnection> x, double scale, TypesSeen typesSeen);
  ~StackXwaylandCorners();
  StackXwaylandCorners(const StackXwaylandCorners&) = delete;
  StackXwaylandCorners& operator=(const StackXwaylandCorners&) = delete;

  // One window over each zone (global points).
  void place(const std::vector<StackRect>& zones);
  // A drag started: the windows are there until it is over.
  void arm();
  // The panel's window: a drag over it is still in the corner, and its drop ends it.
  void watchPanel(xcb_window_t panel) { panel_ = panel; }
  // Where the drag is while it is over a corner window or the panel.
  std::optional<StackPoint> dragLocation() const;

  bool armed() const { return armed_; }

 private:
  void handle(const xcb_generic_event_t& event);
  void clientMessage(const xcb_client_message_event_t& message);
  void disarm();
  bool isCorner(xcb_window_t window) const;
  void setInput(bool taken);

  std::shared_ptr<StackXConnection> x_;
  double scale_;
  TypesSeen typesSeen_;
  std::uint64_t listener_ = 0;
  xcb_visualid_t visual_ = 0;
  std::uint8_t depth_ = 0;
  xcb_colormap_t colormap_ = 0;
  std::vector<xcb_window_t> windows_;
  std::vector<StackRect> zones_;
  xcb_window_t panel_ = 0;
  bool armed_ = false;
  // The drag's source and which of our windows it is over.
  xcb_window_t source_ = 0;
  bool overCorner_ = false;
  bool overPanel_ = false;
  // A drag that left a corner for the panel above it is still there: the leave comes
  // just before the panel's enter.
  std::uint64_t leaveGeneration_ = 0;
  bool leaving_ = false;
  StackPoint location_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True in a Wayland session (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set), where
// the addon's X display is Xwayland.
bool waylandSession();

}  // namespace clipvane::stack::linux_impl
