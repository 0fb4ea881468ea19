#pragma once
// The desktop's top-level windows as one connection sees them, kept current from
// structure and property events: stacking, geometry, mapping, the client window
// inside a window manager's frame, its owners, layer, opacity and frame extents.
//
// Owners are known from the first sight: a window that is created, mapped,
// reparented or whose owning properties change is read again before it is next
// listed, and every process whose window lies inside a top-level (the client, what
// a window manager reparented into its frame, the frame itself) counts as its owner,
// so a window of a left-out process is left out before its first pixel is composed,
// whatever the order in which the window manager and the client set it up. A window
// whose owner cannot be read has `ownersKnown` false.
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Linux/X11/X11Connection.h"

namespace clipvane::platform::linux_impl {

struct X11TopLevel {
  xcb_window_t topLevel = 0;  // child of the root, possibly a frame
  xcb_window_t client = 0;    // the window carrying WM_STATE / _NET_WM_PID (may equal topLevel): findClients
  bool hasClient = false;     // false for frames without client and helper windows
  bool managed = false;       // the client carries WM_STATE
  bool viewable = false;
  bool overrideRedirect = false;
  bool inputOnly = false;
  bool excludedByProperty = false;  // _CLIPVANE_CAPTURE_EXCLUDE on the client or the top-level
  std::optional<std::int32_t> pid;  // the client's owner
  std::vector<std::int32_t> owners; // every process with a window inside the top-level
  bool ownersKnown = false;
  int x = 0, y = 0, width = 0, height = 0, border = 0;  // top-level geometry, pixels
  xcb_visualid_t visual = 0;
  std::uint8_t depth = 0;
  // The client's rectangle; its corner relative to the top-level's outer corner.
  int clientX = 0, clientY = 0, clientWidth = 0, clientHeight = 0;
  std::optional<std::uint32_t> opacity;  // _NET_WM_WINDOW_OPACITY (client, else top-level)
  std::vector<xcb_atom_t> types, states;  // _NET_WM_WINDOW_TYPE, _NET_WM_STATE of the client
  std::array<std::uint32_t, 4> extents{};  // _NET_FRAME_EXTENTS: left, right, top, bottom
  std::string wmClass;                     // the class part of WM_CLASS
  std::vector<xcb_window_t> inside;        // the windows read inside it (client, frame parts)
};

// Where the tracker reads what events do not carry; the real one asks the server, a
// fake one in tests answers from a script.
class X11WindowFacts {
 public:
  virtual ~X11WindowFacts() = default;
  // Children of the root, bottom to top.
  virtual std::vector<xcb_window_t> rootChildren() = 0;
  // Everything about these top-levels, in one go; empty entries for windows that are
  // gone. Geometry and mapping come with it, as they are at the time of reading.
  virtual std::vector<std::optional<X11TopLevel>> read(const std::vector<xcb_window_t>& windows) = 0;
  // Asks for the property changes of a new top-level (before it is read).
  virtual void watch(xcb_window_t window) = 0;
};

// The atoms whose changes make a window's facts stale.
struct X11TrackedAtoms {
  std::vector<xcb_atom_t> window;  // on top-levels and clients
  std::vector<xcb_atom_t> root;    // on the root: reported by rootChanges()
};

class X11WindowTracker {
 public:
  X11WindowTracker(X11WindowFacts& facts, xcb_window_t root, X11TrackedAtoms atoms);

  // Learns the root's children; call once events on the root are selected.
  void start();
  // Reads the connection's pending events (through handle) before and after windows
  // are read, so that no event older than a reading is applied after it.
  void setPump(std::function<void()> pump) { pump_ = std::move(pump); }
  // One event of the connection (others than structure and property are ignored).
  void handle(const xcb_generic_event_t* event);
  // The top-levels, bottom to top, every stale one read afresh.
  const std::vector<X11TopLevel>& windows();
  // The root properties of `X11TrackedAtoms::root` that changed since the last call.
  std::vector<xcb_atom_t> rootChanges();

 private:
  struct Entry {
    X11TopLevel facts;
    bool stale = true;
  };
  Entry* find(xcb_window_t window);
  void add(xcb_window_t window, bool onTop);
  void remove(xcb_window_t window);
  void restack(xcb_window_t window, std::optional<xcb_window_t> above);  // empty above: bottom
  void staleFrames();
  void onProperty(xcb_window_t window, xcb_atom_t atom);
  void onConfigure(const xcb_configure_notify_event_t& e);
  void onCreate(const xcb_create_notify_event_t& e);
  void onReparent(const xcb_reparent_notify_event_t& e);

  X11WindowFacts& facts_;
  const xcb_window_t root_;
  const X11TrackedAtoms atoms_;
  std::vector<xcb_window_t> order_;  // bottom to top
  std::map<xcb_window_t, Entry> entries_;
  std::map<xcb_window_t, xcb_window_t> inner_;
  std::set<xcb_window_t> structureKnown_;  // geometry and mapping followed from events  // client and inner windows -> their top-level
  std::vector<xcb_atom_t> rootChanges_;
  std::vector<X11TopLevel> list_;
  std::function<void()> pump_;
  bool listStale_ = true;
};

// The facts from the server, on `x`.
std::unique_ptr<X11WindowFacts> makeServerWindowFacts(X11Connection& x);
// The atoms the tracker follows, interned on `x`.
X11TrackedAtoms trackedAtoms(X11Connection& x);

// A connection with the tracker that follows it: what one side of the process (a
// screen capture, a stream's painter) knows of the desktop.
class X11Desktop {
 public:
  // Empty when no display can be opened in time.
  static std::shared_ptr<X11Desktop> open();
  X11Connection& x() { return *x_; }
  const std::shared_ptr<X11Connection>& connection() const { return x_; }
  X11WindowTracker& tracker() { return *tracker_; }
  bool broken() const { return x_->broken(); }
  // Every other event of the connection goes to `listener` (the compositor's).
  void setListener(std::function<void(const xcb_generic_event_t*)> listener) { listener_ = std::move(listener); }
  // Reads the pending events into the tracker and the listener.
  void drain();

 private:
  explicit X11Desktop(std::shared_ptr<X11Connection> x);
  std::shared_ptr<X11Connection> x_;
  std::unique_ptr<X11WindowFacts> facts_;
  std::unique_ptr<X11WindowTracker> tracker_;
  std::function<void(const xcb_generic_event_t*)> listener_;
};

}  // namespace clipvane::platform::linux_impl
