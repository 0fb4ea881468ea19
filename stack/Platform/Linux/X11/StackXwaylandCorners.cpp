#include "stack/Platform/Linux/X11/StackXwaylandCorners.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "stack/Platform/Linux/Drag/XdndMessages.h"

namespace clipvane::stack::linux_impl {
namespace {

// The bridge sends XdndLeave to a corner window and XdndEnter to the panel mapped
// above it in one go; the panel's enter is waited for this long.
constexpr double kLeaveForPanelSeconds = 0.05;

}  // namespace

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (display && *display);
}

StackXwaylandCorners::StackXwaylandCorners(std::shared_ptr<StackXConnection> x, double scale, TypesSeen typesSeen)
    : x_(std::move(x)), scale_(scale), typesSeen_(std::move(typesSeen)) {
  // Transparent windows need a 32-bit visual; Xwayland always has one.
  visual_ = x_->argbVisual();
  if (!visual_) throw platform::PlatformError(kStackXErrorDomain, kRequestFailed, "没有透明窗口可用的视觉类型");
  depth_ = 32;
  xcb_connection_t* c = x_->get();
  colormap_ = xcb_generate_id(c);
  xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, x_->root(), visual_);
  listener_ = x_->addListener([this](const xcb_generic_event_t& event) { handle(event); });
}

StackXwaylandCorners::~StackXwaylandCorners() {
  *alive_ = false;
  x_->removeListener(listener_);
  if (x_->broken()) return;
  for (xcb_window_t window : windows_) xcb_destroy_window(x_->get(), window);
  xcb_free_colormap(x_->get(), colormap_);
  x_->flush();
}

void StackXwaylandCorners::place(const std::vector<StackRect>& zones) {
  if (zones == zones_ || x_->broken()) return;
  xcb_connection_t* c = x_->get();
  while (windows_.size() > zones.size()) {
    xcb_destroy_window(c, windows_.back());
    windows_.pop_back();
  }
  const StackAtoms& a = x_->atoms();
  while (windows_.size() < zones.size()) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_POINTER_MOTION, colormap_};
    xcb_create_window(c, depth_, window, x_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                          XCB_CW_COLORMAP,
                      values);
    markAsDropTarget(c, window, a, "vantrix-stack corner");
    if (armed_) xcb_map_window(c, window);
    windows_.push_back(window);
  }
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const StackRect& zone = zones[i];
    const std::uint32_t geometry[] = {
        static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(zone.x * scale_))),
        static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(zone.y * scale_))),
        static_cast<std::uint32_t>(std::max(1l, std::lround(zone.width * scale_))),
        static_cast<std::uint32_t>(std::max(1l, std::lround(zone.height * scale_)))};
    xcb_configure_window(c, windows_[i],
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
  }
  zones_ = zones;
  x_->flush();
}

void StackXwaylandCorners::setInput(bool taken) {
  xcb_connection_t* c = x_->get();
  for (xcb_window_t window : windows_) {
    if (taken) {
      // Over the windows that came since, and below the panel, which is mapped only
      // while a drag is in a corner.
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_map_window(c, window);
    } else {
      xcb_unmap_window(c, window);
    }
  }
  x_->flush();
}

void StackXwaylandCorners::arm() {
  if (x_->broken()) return;
  source_ = 0;
  overCorner_ = overPanel_ = leaving_ = false;
  if (armed_) return;
  armed_ = true;
  setInput(true);
}

void StackXwaylandCorners::disarm() {
  source_ = 0;
  overCorner_ = overPanel_ = leaving_ = false;
  if (!armed_ || x_->broken()) return;
  armed_ = false;
  setInput(false);
}

std::optional<StackPoint> StackXwaylandCorners::dragLocation() const {
  if (!armed_ || !(overCorner_ || overPanel_ || leaving_)) return std::nullopt;
  return location_;
}

bool StackXwaylandCorners::isCorner(xcb_window_t window) const {
  return std::find(windows_.begin(), windows_.end(), window) != windows_.end();
}

void StackXwaylandCorners::handle(const xcb_generic_event_t& event) {
  const std::uint8_t type = eventType(event);
  if (type == XCB_MOTION_NOTIFY) {
    // The pointer itself moves over a corner window only when no drag holds it. (An
    // enter tells nothing: mapping a window under the place where the X server last
    // saw the pointer, in a corner maybe, enters it.)
    if (isCorner(reinterpret_cast<const xcb_motion_notify_event_t&>(event).event)) disarm();
  } else if (type == XCB_CLIENT_MESSAGE) {
    const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
    if (message.format == 32 && (isCorner(message.window) || (panel_ && message.window == panel_))) {
      clientMessage(message);
    }
  }
}

void StackXwaylandCorners::clientMessage(const xcb_client_message_event_t& message) {
  const StackAtoms& a = x_->atoms();
  const std::uint32_t* l = message.data.data32;
  const xcb_window_t source = l[0];
  const bool corner = isCorner(message.window);
  if (!armed_) {
    // Only a drag that took the selection since the windows gave input up gets here
    // (the panel's own answers cover a drag over it); the corners answer no.
    if (corner && message.type == a.XdndPosition) {
      xcb_client_message_event_t status{};
      status.response_type = XCB_CLIENT_MESSAGE;
      status.format = 32;
      status.window = source;
      status.type = a.XdndStatus;
      status.data.data32[0] = message.window;
      xcb_send_event(x_->get(), 0, source, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&status));
      x_->flush();
    }
    return;
  }
  if (message.type == a.XdndEnter) {
    source_ = source;
    if (corner) {
      overCorner_ = true;
      // Until the first position: the zone itself.
      for (std::size_t i = 0; i < windows_.size(); ++i) {
        if (windows_[i] == message.window) location_ = {zones_[i].x + zones_[i].width / 2, zones_[i].y + zones_[i].height / 2};
      }
    } else {
      overPanel_ = true;
    }
    leaving_ = false;
    if (!corner) return;
    const XdndEnterTypes entered = xdndEnterTypes(l);
    if (!entered.listOnSourceWindow) {
      std::vector<xcb_atom_t> atoms(entered.atoms.begin(), entered.atoms.end());
      if (!typesSeen_(atoms)) disarm();
      return;
    }
    std::weak_ptr<bool> alive = alive_;
    const auto cookie = xcb_get_property(x_->get(), 0, source, a.XdndTypeList, XCB_ATOM_ATOM, 0, 1024);
    x_->onReply<xcb_get_property_reply_t>(cookie.sequence, [this, alive, source](xcb_get_property_reply_t* reply,
                                                                                 xcb_generic_error_t*) {
      if (alive.expired() || source != source_) return;
      std::vector<xcb_atom_t> atoms;
      if (reply && reply->format == 32) {
        const std::vector<std::uint32_t> list =
            atomList(static_cast<const std::uint8_t*>(xcb_get_property_value(reply)),
                     static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply))));
        atoms.assign(list.begin(), list.end());
      }
      // A drag with nothing to drop passes on to what lies beneath at its next move.
      if (!typesSeen_(atoms)) disarm();
    });
  } else if (message.type == a.XdndPosition) {
    if (source != source_) return;
    const auto [px, py] = xdndPosition(l, scale_);
    location_ = {px, py};
    if (!corner) return;
    overCorner_ = true;
    // Not taken here: the panel shown above at the next poll answers the drag.
    xcb_client_message_event_t status{};
    status.response_type = XCB_CLIENT_MESSAGE;
    status.format = 32;
    status.window = source;
    status.type = a.XdndStatus;
    status.data.data32[0] = message.window;
    status.data.data32[1] = 2u;  // positions wanted on every move
    xcb_send_event(x_->get(), 0, source, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&status));
    x_->flush();
  } else if (message.type == a.XdndLeave) {
    if (source != source_) return;
    (corner ? overCorner_ : overPanel_) = false;
    if (!corner || overPanel_) return;
    // Leaving a corner for the panel above it: the panel's enter follows at once.
    leaving_ = true;
    const std::uint64_t generation = ++leaveGeneration_;
    std::weak_ptr<bool> alive = alive_;
    x_->after(kLeaveForPanelSeconds, [this, alive, generation] {
      if (!alive.expired() && generation == leaveGeneration_) leaving_ = false;
    });
  } else if (message.type == a.XdndDrop) {
    // The drag is over, wherever it was dropped; the panel answers its own.
    if (source == source_) disarm();
  }
}

}  // namespace clipvane::stack::linux_impl
