// The desktop on the addon's X connection. The drag pasteboard of X11 is the
// XdndSelection: every drag source takes ownership of it when a drag starts, so the
// number of owner changes XFixes reports is the pasteboard's change count.
#include <xcb/xfixes.h>

#include <cstdlib>

#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

// Round trips to the server itself; a server that does not answer within this time
// counts as one without a pressed button or a new owner.
constexpr double kServerAnswerSeconds = 0.25;

}  // namespace

StackX11Desktop::StackX11Desktop(std::shared_ptr<StackXConnection> x) : x_(std::move(x)) {
  xcb_connection_t* c = x_->get();
  const std::uint8_t notifyType = x_->xfixesFirstEvent() + XCB_XFIXES_SELECTION_NOTIFY;
  const xcb_atom_t selection = x_->atoms().XdndSelection;
  listener_ = x_->addListener([this, notifyType, selection](const xcb_generic_event_t& event) {
    if (eventType(event) != notifyType) return;
    const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
    if (notify.selection == selection) ++ownerChanges_;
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
}

StackX11Desktop::~StackX11Desktop() { x_->removeListener(listener_); }

std::int64_t StackX11Desktop::dragPasteboardChangeCount() {
  if (!x_->broken()) {
    // A round trip: every notification the server sent before it has arrived after it.
    std::free(x_->waitForReply(xcb_get_input_focus(x_->get()).sequence, kServerAnswerSeconds));
    x_->processEvents();
  }
  return ownerChanges_;
}

bool StackX11Desktop::primaryButtonDown() {
  if (x_->broken()) return false;
  StackReply<xcb_query_pointer_reply_t> pointer(
      x_->waitForReply(xcb_query_pointer(x_->get(), x_->root()).sequence, kServerAnswerSeconds));
  x_->processEvents();
  return pointer && (pointer->mask & XCB_BUTTON_MASK_1);
}

}  // namespace clipvane::stack::linux_impl
