// The addon's X connection. The drag pasteboard of X11 is the XdndSelection: every
// drag source takes ownership of it when a drag starts, so the number of owner
// changes XFixes reports is the pasteboard's change count.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>

#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {

struct StackX11Desktop::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t dndSelection = 0;
  std::uint8_t fixesEvent = 0;
  std::int64_t ownerChanges = 0;
  bool broken = false;

  ~Connection() {
    if (connection) xcb_disconnect(connection);
  }

  void handle(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7f) == fixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      if (notify->selection == dndSelection) ++ownerChanges;
    }
  }

  // Events may have been read into the queue while waiting for a reply, where the
  // descriptor no longer shows them; both places are drained.
  bool drain() {
    if (broken) return false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      handle(event);
      std::free(event);
    }
    if (xcb_connection_has_error(connection)) broken = true;
    return !broken;
  }
};

std::shared_ptr<StackX11Desktop> StackX11Desktop::open(const char* display) {
  int screenNumber = 0;
  auto x = std::make_unique<Connection>();
  x->connection = xcb_connect(display, &screenNumber);
  if (!x->connection || xcb_connection_has_error(x->connection)) return nullptr;

  const xcb_setup_t* setup = xcb_get_setup(x->connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return nullptr;
  x->root = screens.data->root;

  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(x->connection, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return nullptr;
  x->fixesEvent = fixes->first_event;
  xcb_xfixes_query_version_reply_t* version = xcb_xfixes_query_version_reply(
      x->connection, xcb_xfixes_query_version(x->connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr);
  if (!version) return nullptr;
  std::free(version);

  static const char kSelection[] = "XdndSelection";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      x->connection, xcb_intern_atom(x->connection, 0, sizeof kSelection - 1, kSelection), nullptr);
  if (!atom) return nullptr;
  x->dndSelection = atom->atom;
  std::free(atom);

  xcb_void_cookie_t selected = xcb_xfixes_select_selection_input_checked(
      x->connection, x->root, x->dndSelection,
      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  if (xcb_generic_error_t* error = xcb_request_check(x->connection, selected)) {
    std::free(error);
    return nullptr;
  }
  return std::shared_ptr<StackX11Desktop>(new StackX11Desktop(std::move(x)));
}

StackX11Desktop::StackX11Desktop(std::unique_ptr<Connection> connection) : x_(std::move(connection)) {}
StackX11Desktop::~StackX11Desktop() = default;

int StackX11Desktop::fileDescriptor() const { return xcb_get_file_descriptor(x_->connection); }

bool StackX11Desktop::processEvents() { return x_->drain(); }

bool StackX11Desktop::connected() const { return !x_->broken; }

std::int64_t StackX11Desktop::dragPasteboardChangeCount() {
  if (x_->drain()) {
    // A round trip: every notification the server sent before it has arrived after it.
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(x_->connection, xcb_get_input_focus(x_->connection), nullptr);
    std::free(reply);
    x_->drain();
  }
  return x_->ownerChanges;
}

bool StackX11Desktop::primaryButtonDown() {
  if (!x_->drain()) return false;
  xcb_query_pointer_reply_t* pointer =
      xcb_query_pointer_reply(x_->connection, xcb_query_pointer(x_->connection, x_->root), nullptr);
  bool down = pointer && (pointer->mask & XCB_BUTTON_MASK_1);
  std::free(pointer);
  x_->drain();
  return down;
}

}  // namespace clipvane::stack::linux_impl
