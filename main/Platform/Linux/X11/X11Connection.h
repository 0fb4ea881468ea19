#pragma once
// One XCB connection with what every capture facility reads of the desktop: atoms,
// the point-to-pixel scale and the RandR monitors.
//
// Every wait for the server is bounded: a server that stops answering (stopped,
// swapped out, wedged) costs at most kX11RequestTimeout per connection, after which
// the connection counts as broken and every later wait fails at once, so that
// commands end with their display or capture message instead of hanging.
//
// Not thread-safe: each user (a screen capture, a stream's watcher and painter) has
// its own connection or serialises its calls.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Linux/X11/XcbReply.h"

namespace clipvane::platform::linux_impl {

inline constexpr double kX11RequestTimeout = 3.0;  // seconds

// The clock of the layer's own waits and frame grid: CLOCK_MONOTONIC, in seconds.
double x11Now();

struct X11Monitor {
  xcb_atom_t name = 0;  // the display identifier
  std::string nameText;
  int x = 0, y = 0, width = 0, height = 0;  // pixels, global
  bool primary = false;
};

class X11Connection {
 public:
  // Opens the default display within the time-out; empty when none can be opened.
  // The extensions the capture layer speaks are looked up on the way, so that their
  // requests never wait for the server unbounded later.
  static std::shared_ptr<X11Connection> open(double timeout = kX11RequestTimeout);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int screenNumber() const { return screenNumber_; }
  bool broken() const { return stalled_ || xcb_connection_has_error(c_) != 0; }
  // True when the extension is present (looked up at open, no round trip).
  bool has(xcb_extension_t* extension) const;
  std::uint8_t firstEvent(xcb_extension_t* extension) const;

  // The reply of `cookie`, waited for at most the time-out; empty on an error reply,
  // a broken connection or a server that stopped answering.
  template <class T, class Cookie>
  XcbReply<T> reply(Cookie cookie) {
    return XcbReply<T>(static_cast<T*>(waitReply(cookie.sequence)));
  }
  // The error of a checked request without reply; empty when it succeeded, or when
  // the connection broke (see broken()).
  XcbReply<xcb_generic_error_t> check(xcb_void_cookie_t cookie);
  // A round trip: true when the server answered in time.
  bool sync();

  xcb_atom_t atom(const char* name);
  // Interns several atoms in one round trip.
  void preloadAtoms(const std::vector<const char*>& names);

  // Xft.dpi / 96 from the root's RESOURCE_MANAGER, 1 when absent or unreadable.
  double scale();
  std::vector<X11Monitor> monitors();

  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  std::string text(xcb_window_t window, xcb_atom_t property);

  // True when a compositing manager owns _NET_WM_CM_S<screen>.
  bool compositingManagerRunning();

 private:
  X11Connection(xcb_connection_t* c, xcb_screen_t* screen, int screenNumber, double timeout)
      : c_(c), screen_(screen), screenNumber_(screenNumber), timeout_(timeout) {}
  void* waitReply(unsigned int sequence);
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  int screenNumber_;
  double timeout_;
  bool stalled_ = false;
  std::map<std::string, xcb_atom_t> atoms_;
};

// Connects to the default display within `timeout` seconds, with the extensions of
// the capture layer looked up: the connection, nullptr when the display refused or
// is not there, empty when it did not answer in time.
std::optional<xcb_connection_t*> connectWithin(double timeout, int* screenNumber);

// Properties of a reply of GetProperty, read safely.
std::vector<std::uint32_t> propertyValues32(const xcb_get_property_reply_t* r, xcb_atom_t type);
std::string propertyText(const xcb_get_property_reply_t* r);
inline bool propertyPresent(const xcb_get_property_reply_t* r) { return r && r->type != XCB_ATOM_NONE; }

}  // namespace clipvane::platform::linux_impl
