#pragma once
namespace clipvane::platform::linux_impl {
// Screen capture is possible when an X display can be opened and the session is not
// a Wayland session (where the X root window shows only X clients).
bool x11CaptureAccess();
}
