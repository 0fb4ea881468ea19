#pragma once
// One XCB connection with what every capture facility reads of the desktop: atoms,
// the point-to-pixel scale, the RandR monitors, and the top-level windows with their
// client window, owner process, layer, opacity and frame.
//
// Not thread-safe: each user (content queries, a compositor, a stream) opens its own
// connection or serialises its calls.
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clipvane::platform::linux_impl {

struct X11Monitor {
  xcb_atom_t name = 0;  // the display identifier
  std::string nameText;
  int x = 0, y = 0, width = 0, height = 0;  // pixels, global
  bool primary = false;
};

// A window as the desktop shows it to users: a top-level window (a child of the root,
// or a window manager's frame) and the client window inside it.
struct X11TopLevel {
  xcb_window_t topLevel = 0;  // child of the root, possibly a frame
  xcb_window_t client = 0;    // the window carrying WM_STATE / _NET_WM_PID (may equal topLevel)
  bool hasClient = false;     // false for frames without client and helper windows
  bool viewable = false;
  bool overrideRedirect = false;
  bool inputOnly = false;
  bool excludedByProperty = false;  // _CLIPVANE_CAPTURE_EXCLUDE on client or top-level
  std::optional<std::int32_t> pid;
  int x = 0, y = 0, width = 0, height = 0, border = 0;  // top-level geometry, pixels
  xcb_visualid_t visual = 0;
  std::uint8_t depth = 0;
};

class X11Connection {
 public:
  // Opens the default display; empty when none can be opened.
  static std::shared_ptr<X11Connection> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  xcb_atom_t atom(const char* name);
  // Interns several atoms in one round trip.
  void preloadAtoms(const std::vector<const char*>& names);

  // Xft.dpi / 96 from the root's RESOURCE_MANAGER, 1 when absent or unreadable.
  double scale();
  std::vector<X11Monitor> monitors();

  // Children of the root, bottom to top, with their client windows and owners.
  std::vector<X11TopLevel> topLevels();
  // _NET_CLIENT_LIST_STACKING when a window manager provides it (bottom to top).
  std::optional<std::vector<xcb_window_t>> clientStacking();

  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  std::vector<xcb_atom_t> atoms(xcb_window_t window, xcb_atom_t property);
  bool hasProperty(xcb_window_t window, xcb_atom_t property);
  std::string text(xcb_window_t window, xcb_atom_t property);

  // True when a compositing manager owns _NET_WM_CM_S<screen>.
  bool compositingManagerRunning();

 private:
  X11Connection(xcb_connection_t* c, xcb_screen_t* screen, int screenNumber)
      : c_(c), screen_(screen), screenNumber_(screenNumber) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  int screenNumber_;
  std::map<std::string, xcb_atom_t> atoms_;
  bool resChecked_ = false, haveRes_ = false;
};

// A reply from XCB that frees itself.
template <class T>
struct XcbReply {
  T* p = nullptr;
  explicit XcbReply(T* reply) : p(reply) {}
  ~XcbReply() { free(p); }
  XcbReply(const XcbReply&) = delete;
  XcbReply& operator=(const XcbReply&) = delete;
  XcbReply(XcbReply&& o) noexcept : p(o.p) { o.p = nullptr; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace clipvane::platform::linux_impl
