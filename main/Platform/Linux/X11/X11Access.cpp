#include "Platform/Linux/X11/X11Access.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace clipvane::platform::linux_impl {

bool x11CaptureAccess() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::strcmp(session, "wayland") == 0) return false;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  bool ok = connection && !xcb_connection_has_error(connection);
  if (connection) xcb_disconnect(connection);
  return ok;
}

}  // namespace clipvane::platform::linux_impl
