#pragma once
// Facts of the X server worked out from its replies, once for the tool's connection
// and the addon's: pure functions over the bytes a reply holds, so that both read the
// desktop by the same rules and the rules are tested from recorded replies.
#include <xcb/randr.h>
#include <xcb/res.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace clipvane::platform::linux_impl {

// Device pixels per desktop point: the resource database's "Xft.dpi" over 96, from
// the first line that names it; 1 when none does or the value is not a plausible
// resolution (24 to 960 dots per inch).
double pointScaleOfResources(std::string_view resources);

// One monitor of a RandR 1.5 monitor list, in pixels of the root window.
struct RandrMonitor {
  xcb_atom_t name = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

// The monitors of a GetMonitors reply in the server's order. Without a primary output
// the first monitor is the primary one, as toolkits take it.
std::vector<RandrMonitor> monitorsOfReply(const xcb_randr_get_monitors_reply_t& reply);

// --- From a top-level window to its client and the processes behind it ---
//
// A child of the root is a client's own window (no window manager, or one that does
// not reparent, as Xwayland's under sway), a window manager's frame holding the
// client a few levels down, a frame not yet or no longer holding one, or a helper
// window. The client is the window that carries WM_STATE: a window manager sets it
// on every client it manages, and on nothing else. _NET_WM_PID cannot mark the
// client on its own: frames drawn by a helper client of the window manager carry
// the helper's, so a window with only _NET_WM_PID is searched through; it is taken
// for the client only when no WM_STATE is found (no window manager, or one that has
// reparented the client and not yet set WM_STATE).

// What the search reads of one window: WM_STATE and _NET_WM_PID.
struct X11WindowMarks {
  bool wmState = false;
  std::optional<std::int32_t> pid;  // _NET_WM_PID, when it names a process
};

// From GetProperty replies of WM_STATE and _NET_WM_PID (either may be null: not read,
// or an error). A _NET_WM_PID that is not one CARDINAL of format 32 naming a process
// (above 0, below 2^31) names none.
X11WindowMarks windowMarksOf(const xcb_get_property_reply_t* wmState, const xcb_get_property_reply_t* pid);

// The local process the server measured for a client (an X-Resource QueryClientIds
// reply asked for LOCAL_CLIENT_PID); empty for remote clients and without a reply.
std::optional<std::int32_t> pidOfClientIds(const xcb_res_query_client_ids_reply_t* reply);

// The process a window belongs to: the one its _NET_WM_PID names, else the one the
// server measured. _NET_WM_PID comes first because it is how toolkits name the
// process behind a window, also for windows a helper process makes for it; the
// measure covers windows without it (frames, plain Xlib clients).
inline std::optional<std::int32_t> windowOwner(const X11WindowMarks& marks, std::optional<std::int32_t> measured) {
  return marks.pid ? marks.pid : measured;
}

// Levels searched below a top-level for its client: the frames of reparenting window
// managers hold it one to three levels down (frame, wrapper, border windows).
inline constexpr int kX11ClientDepth = 4;
// Windows read inside one top-level at most.
inline constexpr std::size_t kX11InsideLimit = 64;

// Where the search reads the tree, a level at a time for many top-levels at once,
// so that a caller can ask for a whole level in one round trip.
class X11TreeReplies {
 public:
  virtual ~X11TreeReplies() = default;
  // For each window, the children the search follows, bottom to top as QueryTree
  // lists them (under a point: the one child that holds it); empty for a window gone.
  virtual std::vector<std::vector<xcb_window_t>> children(const std::vector<xcb_window_t>& windows) = 0;
  // For each window, its marks.
  virtual std::vector<X11WindowMarks> marks(const std::vector<xcb_window_t>& windows) = 0;
};

struct X11ClientSearch {
  xcb_window_t topLevel = 0;
  X11WindowMarks marks;  // the top-level's own
  // Input-only windows show nothing and hold only input-only windows: never searched.
  bool inputOnly = false;
};

struct X11InsideWindow {
  xcb_window_t window = 0;
  X11WindowMarks marks;
};

struct X11ClientFound {
  xcb_window_t client = 0;  // the top-level itself when no window is marked
  bool marked = false;      // the client carries WM_STATE or _NET_WM_PID
  bool managed = false;     // the client carries WM_STATE
  // The top-level first, then every window read inside it, level by level, at most
  // kX11InsideLimit; nothing below a window that carries WM_STATE (the client's own).
  std::vector<X11InsideWindow> inside;
};

// The client of each top-level: the window carrying WM_STATE nearest to the
// top-level (at one level, the topmost), else the nearest carrying _NET_WM_PID, else
// the top-level itself; searched down to kX11ClientDepth levels.
std::vector<X11ClientFound> findClients(X11TreeReplies& replies, const std::vector<X11ClientSearch>& tops);

}  // namespace clipvane::platform::linux_impl
