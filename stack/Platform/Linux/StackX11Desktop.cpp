// The desktop on the addon's X connection. The drag pasteboard of X11 is the
// XdndSelection: every drag source takes ownership of it when a drag starts, so the
// number of owner changes XFixes reports is the pasteboard's change count. Its types
// come from the owner's XdndTypeList and from its TARGETS, both asked for without
// waiting as soon as the owner changes, and from the XdndEnter the panel receives.
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "stack/Panel/DropPanel.h"
#include "stack/Platform/Linux/StackLinux.h"
#include "stack/Platform/Linux/X11/StackX11DropPanel.h"
#include "Platform/Linux/X11/X11Facts.h"

namespace clipvane::stack::linux_impl {
namespace {

// Round trips to the server itself; a server that does not answer within this time
// counts as one without a pressed button or a new owner.
constexpr double kServerAnswerSeconds = 0.25;
// A drag source that does not list its types within this time offers nothing.
constexpr double kTargetsSeconds = 3.0;

}  // namespace

StackX11Desktop::StackX11Desktop(std::shared_ptr<StackXConnection> x) : x_(std::move(x)) {
  xcb_connection_t* c = x_->get();
  for (const std::string& type : dropTypes()) knownTypes_.emplace_back(x_->intern(type), type);
  scale_ = stackPointScale(*x_);
  const std::uint8_t notifyType = x_->xfixesFirstEvent() + XCB_XFIXES_SELECTION_NOTIFY;
  const xcb_atom_t selection = x_->atoms().XdndSelection;
  listener_ = x_->addListener([this, notifyType, selection](const xcb_generic_event_t& event) {
    if (eventType(event) != notifyType) return;
    const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
    if (notify.selection != selection) return;
    ++ownerChanges_;
    ownerChanged(notify.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? notify.owner : XCB_NONE);
  });
  xcb_void_cookie_t selected = xcb_xfixes_select_selection_input_checked(
      c, x_->root(), selection,
      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (xcb_generic_error_t* error = xcb_request_check(c, selected)) {
    std::free(error);
    x_->removeListener(listener_);
    throw platform::PlatformError(kStackXErrorDomain, kRequestFailed, "无法关注拖放选区的变化");
  }
  if (waylandSession()) {
    try {
      corners_ = std::make_unique<StackXwaylandCorners>(x_, scale_, [this](const std::vector<xcb_atom_t>& atoms) {
        addTypes(typesGeneration_, atoms.data(), atoms.size());
        std::vector<std::string> names;
        for (xcb_atom_t atom : atoms) {
          for (const auto& [known, name] : knownTypes_) {
            if (known == atom) names.push_back(name);
          }
        }
        return hasDropContent(names);
      });
    } catch (const platform::PlatformError&) {
      // Without them, native drags are seen only as X11 drags are: not at all.
    }
  }
  refreshScreens();
}

StackX11Desktop::~StackX11Desktop() {
  corners_.reset();
  *alive_ = false;
  x_->removeListener(listener_);
  if (targetsConversion_) x_->cancelConversion(targetsConversion_);
}

void StackX11Desktop::ownerChanged(xcb_window_t owner) {
  const std::uint64_t generation = ++typesGeneration_;
  types_.clear();
  if (targetsConversion_) x_->cancelConversion(std::exchange(targetsConversion_, 0));
  if (owner == XCB_NONE) return;
  // A drag of someone else's started: in a Wayland session it may be a native one,
  // which shows itself only where the bridge finds an X window.
  const xcb_setup_t* setup = xcb_get_setup(x_->get());
  if (corners_ && (owner & ~setup->resource_id_mask) != setup->resource_id_base) corners_->arm();
  std::weak_ptr<bool> alive = alive_;
  const auto cookie = xcb_get_property(x_->get(), 0, owner, x_->atoms().XdndTypeList, XCB_ATOM_ATOM, 0, 1024);
  x_->onReply<xcb_get_property_reply_t>(cookie.sequence, [this, alive, generation](xcb_get_property_reply_t* reply,
                                                                                  xcb_generic_error_t*) {
    if (alive.expired() || !reply || reply->format != 32) return;  // no list: TARGETS may still tell
    // The value's length is in bytes; the list holds four-byte atoms.
    addTypes(generation, static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)),
             static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4);
  });
  targetsConversion_ = x_->convertSelection(
      x_->atoms().XdndSelection, x_->atoms().TARGETS, {kTargetsSeconds, 65536},
      [this, alive, generation](SelectionData data) {
        if (alive.expired()) return;
        targetsConversion_ = 0;
        // A source that cannot list its targets is known by its XdndTypeList alone.
        if (data.error || data.format != 32) return;
        addTypes(generation, reinterpret_cast<const xcb_atom_t*>(data.bytes.data()), data.bytes.size() / 4);
      });
}

void StackX11Desktop::addTypes(std::uint64_t generation, const xcb_atom_t* atoms, std::size_t count) {
  if (generation != typesGeneration_) return;
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& [atom, name] : knownTypes_) {
      if (atom == atoms[i] && std::find(types_.begin(), types_.end(), name) == types_.end()) types_.push_back(name);
    }
  }
}

std::int64_t StackX11Desktop::dragPasteboardChangeCount() {
  if (!x_->broken()) {
    // A round trip: every notification the server sent before it has arrived after it.
    std::free(x_->waitForReply(xcb_get_input_focus(x_->get()).sequence, kServerAnswerSeconds));
    x_->processEvents();
  }
  return ownerChanges_;
}

std::vector<std::string> StackX11Desktop::dragPasteboardTypes() { return types_; }

bool StackX11Desktop::primaryButtonDown() {
  if (x_->broken()) return false;
  XcbReply<xcb_query_pointer_reply_t> pointer(
      x_->waitForReply(xcb_query_pointer(x_->get(), x_->root()).sequence, kServerAnswerSeconds));
  x_->processEvents();
  if (!pointer) return false;
  pointer_ = {pointer->root_x / scale_, pointer->root_y / scale_};
  return (pointer->mask & XCB_BUTTON_MASK_1) != 0;
}

// Where the pointer was at the last button query: the two are asked in one "poll".
StackPoint StackX11Desktop::pointerLocation() { return pointer_; }

std::optional<StackPoint> StackX11Desktop::cornerDragLocation() {
  if (!corners_) return std::nullopt;
  x_->processEvents();
  return corners_->dragLocation();
}

std::vector<StackRect> StackX11Desktop::screens() {
  // The monitors as last reported; the next answer serves the next poll.
  refreshScreens();
  return screens_;
}

void StackX11Desktop::refreshScreens() {
  if (screensPending_ || x_->broken()) return;
  if (!x_->randrFirstEvent()) {
    const xcb_screen_t* s = x_->screen();
    screens_ = {{0, 0, s->width_in_pixels / scale_, s->height_in_pixels / scale_}};
    if (corners_) corners_->place({cornerZone(screens_.front())});
    return;
  }
  screensPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  const auto cookie = xcb_randr_get_monitors(x_->get(), x_->root(), 1);
  x_->onReply<xcb_randr_get_monitors_reply_t>(cookie.sequence, [this, alive](xcb_randr_get_monitors_reply_t* reply,
                                                                            xcb_generic_error_t*) {
    if (alive.expired()) return;
    screensPending_ = false;
    if (!reply) return;  // the last list stays
    std::vector<StackRect> screens;
    for (const auto& m : platform::linux_impl::monitorsOfReply(*reply)) {
      const StackRect frame{m.x / scale_, m.y / scale_, m.width / scale_, m.height / scale_};
      // The primary monitor comes first: the events' coordinates start at its corner.
      if (m.primary) {
        screens.insert(screens.begin(), frame);
      } else {
        screens.push_back(frame);
      }
    }
    screens_ = std::move(screens);
    if (corners_) {
      std::vector<StackRect> zones;
      for (const StackRect& screen : screens_) zones.push_back(cornerZone(screen));
      corners_->place(zones);
    }
  });
}

std::shared_ptr<StackPanel> StackX11Desktop::makePanel(StackDropHandler& handler) {
  if (x_->broken()) return nullptr;
  std::weak_ptr<bool> alive = alive_;
  try {
    auto panel = std::make_shared<StackX11DropPanel>(x_, handler, scale_, knownTypes_,
                                                     [this, alive](const std::vector<xcb_atom_t>& atoms) {
                                                       if (alive.expired()) return;
                                                       addTypes(typesGeneration_, atoms.data(), atoms.size());
                                                     });
    if (corners_) corners_->watchPanel(panel->window());
    return panel;
  } catch (const platform::PlatformError&) {
    // No panel: drags over the corner simply find nothing to drop on.
    return nullptr;
  }
}

}  // namespace clipvane::stack::linux_impl
