#include "Platform/Linux/X11/X11Access.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "Platform/Linux/X11/X11Connection.h"

namespace clipvane::platform::linux_impl {

bool x11CaptureAccess() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::strcmp(session, "wayland") == 0) return false;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  auto connection = connectWithin(kX11RequestTimeout, nullptr);
  // A display that took the connection but does not answer (a stopped server) is
  // there: nothing is refused, and captures fail with their display messages.
  if (!connection) return true;
  if (!*connection) return false;
  xcb_disconnect(*connection);
  return true;
}

}  // namespace clipvane::platform::linux_impl
