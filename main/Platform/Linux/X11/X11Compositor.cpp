#include "Platform/Linux/X11/X11Compositor.h"

#include <poll.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "Platform/Linux/Frames/FrameScaling.h"
#include "Platform/Linux/X11/X11Cursor.h"
#include "Platform/Linux/X11/X11ReadBack.h"

namespace clipvane::platform::linux_impl {

namespace {

// X reports a window's position at the outer corner of its border but its size without the border,
// so the border counts twice in the size. A window at x 10, 100 wide with border 2, covers 10 up
// to 114.
PixelRect outer(const X11TopLevel& t) { return PixelRect{t.x, t.y, t.width + 2 * t.border, t.height + 2 * t.border}; }

}  // namespace

struct X11Compositor::State {
  xcb_connection_t* c = nullptr;
  // The event numbers of an extension start at a base the server assigns, so onEvent adds the
  // extension's own code to these. A randrEvent of 0 means RandR is absent and its events were not
  // selected.
  std::uint8_t damageEvent = 0;
  std::uint8_t fixesEvent = 0;
  std::uint8_t randrEvent = 0;
  bool compositorRunning = false;  // a compositing manager redirects the windows
  bool redirected = false;         // we redirect them ourselves

  // Damage of every top-level, and where its pixmap does not hold its own pixels yet.
  struct Tracked {
    // Collects what is painted in the window until applyDamage empties it.
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t invalid = 0;  // window-relative (origin inside the border)
    PixelRect area;                   // outer rectangle, as the last event told
    int border = 0;
  };
  std::map<xcb_window_t, Tracked> tracked;
  // Holds a result only between two neighbouring requests: grown strips in onConfigure, repainted
  // parts in applyDamage. Nothing may expect its contents to survive either method.
  xcb_xfixes_region_t scratch = 0;

  // A window's pixmap carries no pixel layout of its own, so paintWindow looks up the format by
  // the window's visual.
  std::map<xcb_visualid_t, xcb_render_pictformat_t> visualFormats;
  xcb_render_pictformat_t rootFormat = 0;
  std::map<std::uint8_t, xcb_render_pictformat_t> depthFormats;  // standard formats by depth
  xcb_render_picture_t rootPicture = 0;

  CompositorExclusion exclusion;

  // Kept until the server says they changed.
  std::optional<std::vector<X11Monitor>> monitors;
  // Pixels per unit of a source rectangle. It is read together with the monitors, so resetting
  // monitors also renews the scale.
  double scale = 1;
  std::optional<std::pair<xcb_pixmap_t, std::uint8_t>> background;  // pixmap and depth; 0 = none
  // Tells "looked and found no wallpaper" apart from "not looked yet"; without it a desktop with
  // no wallpaper would be queried on every composition.
  bool backgroundKnown = false;

  // Changed root rectangles since the last takeChanges (pixels, global).
  std::vector<PixelRect> changes;
  // Starts true so that the first takeChanges reports a change although no event has come in.
  bool everythingChanged = true;
  // 0 means the cursor shape must be read again. A server serial of 0 is therefore stored as 1.
  std::uint32_t cursorSerial = 0;
  // Pointer positions on the root start at 0, so -1 makes the first query count as a movement.
  int cursorX = -1, cursorY = -1;

  std::unique_ptr<X11ReadBack> readBack;
  FrameScaler scaler;
  Bitmap unscaled;  // the composed picture before scaling, kept between renders
};

namespace {

// Looks for a direct format with 8 bits per channel, blue lowest, then green, then red at bit 16.
// With alpha, the top byte must be a full alpha channel; without it, the format must declare no
// alpha at all. Returns 0 if none matches, which paintBackground takes as a depth it cannot use.
xcb_render_pictformat_t findStandardFormat(const xcb_render_query_pict_formats_reply_t* r, std::uint8_t depth,
                                           bool alpha) {
  for (auto it = xcb_render_query_pict_formats_formats_iterator(r); it.rem; xcb_render_pictforminfo_next(&it)) {
    const auto& f = *it.data;
    if (f.type != XCB_RENDER_PICT_TYPE_DIRECT || f.depth != depth) continue;
    if (f.direct.red_mask != 0xff || f.direct.green_mask != 0xff || f.direct.blue_mask != 0xff) continue;
    if (f.direct.red_shift != 16 || f.direct.green_shift != 8 || f.direct.blue_shift != 0) continue;
    if (alpha ? (f.direct.alpha_mask == 0xff && f.direct.alpha_shift == 24) : f.direct.alpha_mask == 0) return f.id;
  }
  return 0;
}

}  // namespace

// A window whose owners are not known counts as left out, so it cannot show up in a picture before
// it can be judged. An exception only rescues windows left out because of their process: with
// process 500 excluded and client window 7 excepted, window 7 is shown and the others of 500 are
// not. A window excluded by its property stays out even when excepted.
bool leftOut(const X11TopLevel& t, const CompositorExclusion& ex) {
  if (t.excludedByProperty || !t.ownersKnown) return true;
  const bool owned = std::any_of(t.owners.begin(), t.owners.end(), [&](std::int32_t pid) {
    return std::find(ex.processIds.begin(), ex.processIds.end(), pid) != ex.processIds.end();
  });
  if (!owned) return false;
  return std::find(ex.exceptedWindows.begin(), ex.exceptedWindows.end(), t.client) == ex.exceptedWindows.end();
}

// Without an area the whole desktop is considered. Unmapped and input-only windows put nothing on
// the screen and so never force a composition.
bool leavesOut(const std::vector<X11TopLevel>& windows, const CompositorExclusion& exclusion,
               const std::optional<PixelRect>& area) {
  return std::any_of(windows.begin(), windows.end(), [&](const X11TopLevel& t) {
    return t.viewable && !t.inputOnly && (!area || outer(t).intersects(*area)) && leftOut(t, exclusion);
  });
}

std::unique_ptr<X11Compositor> X11Compositor::open() { return open(X11Desktop::open()); }

// Checks everything the compositor depends on before building it, and throws instead of returning
// null. Which error is thrown tells a missing display, a lost connection and a server without the
// needed extensions apart.
std::unique_ptr<X11Compositor> X11Compositor::open(std::shared_ptr<X11Desktop> desktop) {
  auto cannot = [](const std::string& reason) {
    return PlatformError(kX11ErrorDomain, kX11CannotCompose, "无法捕捉屏幕画面（" + reason + "）。");
  };
  if (!desktop) throw PlatformError(kX11ErrorDomain, kX11NoDisplay, kX11NoDisplayMessage);
  X11Connection& x = desktop->x();
  xcb_connection_t* c = x.get();
  for (xcb_extension_t* ext : {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_render_id})
    if (!x.has(ext)) throw cannot("the X server lacks Composite, Damage, XFixes or Render");
  // These queries are more than a check: the extensions expect a client to announce its version
  // before it uses their other requests.
  auto cv = x.reply<xcb_composite_query_version_reply_t>(xcb_composite_query_version(c, 0, 4));
  auto fv = x.reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c, 5, 0));
  auto dv = x.reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(c, 1, 1));
  auto rv = x.reply<xcb_render_query_version_reply_t>(xcb_render_query_version(c, 0, 11));
  // Tested before the replies themselves, since a lost connection also leaves them empty and would
  // otherwise be reported as a missing extension.
  if (x.broken()) throw PlatformError(kX11ErrorDomain, kX11ConnectionLost, kX11ConnectionLostMessage);
  // Composite 0.2 brought the naming of window pixmaps, which paintWindow relies on.
  if (!cv || (cv->major_version == 0 && cv->minor_version < 2)) throw cannot("Composite 0.2 is missing");
  // XFixes 2 brought the region requests that the validity tracking and the clipping are built on.
  if (!fv || fv->major_version < 2) throw cannot("XFixes 2 is missing");
  if (!dv || !rv) throw cannot("Damage or Render does not answer");
  auto compositor = std::unique_ptr<X11Compositor>(new X11Compositor(std::move(desktop)));
  // The constructor sends requests and waits for replies, so the connection can be lost while it
  // runs.
  if (compositor->broken()) throw PlatformError(kX11ErrorDomain, kX11ConnectionLost, kX11ConnectionLostMessage);
  return compositor;
}

namespace {

// Where each window was visible when it was redirected is valid; elsewhere its new
// pixmap holds other windows' pixels (or nothing) until it is painted.
void markCoveredInvalid(X11Compositor::State& s, X11Connection& x, const std::vector<xcb_window_t>& order) {
  xcb_connection_t* c = s.c;
  xcb_rectangle_t screenRect{0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels};
  xcb_xfixes_region_t above = xcb_generate_id(c), screen = xcb_generate_id(c), bound = xcb_generate_id(c),
                      visible = xcb_generate_id(c);
  xcb_xfixes_create_region(c, above, 0, nullptr);
  xcb_xfixes_create_region(c, screen, 1, &screenRect);
  xcb_xfixes_create_region(c, bound, 0, nullptr);
  xcb_xfixes_create_region(c, visible, 0, nullptr);
  // Runs from the top window down, with "above" growing by each window's shape. For A spanning 0
  // to 100 with B over its 60 to 100, B is done first and is fully valid; A then has 0 to 60
  // visible, and 60 to 100 becomes invalid.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    // Needs the geometry and border that redirect has just stored; with an older position the
    // shapes would be compared in the wrong places.
    const X11Compositor::State::Tracked& t = s.tracked[*it];
    const std::int16_t ix = std::int16_t(t.area.x + t.border), iy = std::int16_t(t.area.y + t.border);
    // Creating a region needs an unused id, so the previous one is destroyed before its id is
    // taken again for the next window.
    xcb_xfixes_destroy_region(c, bound);
    xcb_xfixes_create_region_from_window(c, bound, *it, XCB_SHAPE_SK_BOUNDING);
    xcb_xfixes_translate_region(c, bound, ix, iy);
    xcb_xfixes_subtract_region(c, bound, above, visible);
    // Parts beyond the screen edge were not on screen either, so they end up invalid as well.
    xcb_xfixes_intersect_region(c, visible, screen, visible);
    xcb_xfixes_subtract_region(c, bound, visible, t.invalid);
    // Back from root to window coordinates, so the region stays right when the window moves.
    xcb_xfixes_translate_region(c, t.invalid, std::int16_t(-ix), std::int16_t(-iy));
    xcb_xfixes_union_region(c, above, bound, above);
  }
  for (auto r : {above, screen, bound, visible}) xcb_xfixes_destroy_region(c, r);
}

void trackNew(X11Compositor::State& s, xcb_window_t w, const PixelRect& area, int border) {
  if (s.tracked.count(w)) return;
  xcb_connection_t* c = s.c;
  X11Compositor::State::Tracked t;
  // Damage only says which parts of a redirected window's pixmap are its own: until
  // the redirection the server need not keep any.
  if (s.redirected) {
    t.damage = xcb_generate_id(c);
    xcb_damage_create(c, t.damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  }
  t.invalid = xcb_generate_id(c);
  // (When the region cannot be made from the window, it stays empty; the window is
  // unmapped then and its map makes it invalid as a whole.)
  if (s.redirected)
    xcb_xfixes_create_region_from_window(c, t.invalid, w, XCB_SHAPE_SK_BOUNDING);
  else
    xcb_xfixes_create_region(c, t.invalid, 0, nullptr);
  t.area = area;
  t.border = border;
  s.tracked[w] = t;
}

void readFormats(X11Compositor::State& s, X11Connection& x) {
  auto pf = x.reply<xcb_render_query_pict_formats_reply_t>(xcb_render_query_pict_formats(s.c));
  // Without a reply both maps stay empty, and windows are later skipped because their visual is
  // not found.
  if (!pf) return;
  for (auto si = xcb_render_query_pict_formats_screens_iterator(pf.p); si.rem; xcb_render_pictscreen_next(&si))
    for (auto di = xcb_render_pictscreen_depths_iterator(si.data); di.rem; xcb_render_pictdepth_next(&di))
      for (auto vi = xcb_render_pictdepth_visuals_iterator(di.data); vi.rem; xcb_render_pictvisual_next(&vi))
        s.visualFormats[vi.data->visual] = vi.data->format;
  // The only two depths a wallpaper pixmap can be used with. An entry is 0 when the server has no
  // matching format.
  s.depthFormats[24] = findStandardFormat(pf.p, 24, false);
  s.depthFormats[32] = findStandardFormat(pf.p, 32, true);
}

}  // namespace

X11Compositor::X11Compositor(std::shared_ptr<X11Desktop> desktop)
    : desktop_(std::move(desktop)), x_(desktop_->connection()), s_(std::make_unique<State>()) {
  State& s = *s_;
  s.c = x_->get();
  xcb_connection_t* c = s.c;
  s.damageEvent = x_->firstEvent(&xcb_damage_id);
  s.fixesEvent = x_->firstEvent(&xcb_xfixes_id);
  s.readBack = std::make_unique<X11ReadBack>(x_);
  readFormats(s, *x_);
  s.rootFormat = s.visualFormats[x_->screen()->root_visual];
  s.rootPicture = xcb_generate_id(c);
  std::uint32_t mode = XCB_SUBWINDOW_MODE_CLIP_BY_CHILDREN;
  xcb_render_create_picture(c, s.rootPicture, x_->root(), s.rootFormat, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);
  s.scratch = xcb_generate_id(c);
  xcb_xfixes_create_region(c, s.scratch, 0, nullptr);
  xcb_xfixes_select_cursor_input(c, x_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (x_->has(&xcb_randr_id)) {
    s.randrEvent = x_->firstEvent(&xcb_randr_id);
    xcb_randr_select_input(c, x_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
  }
  desktop_->setListener([this](const xcb_generic_event_t* e) { onEvent(e); });
  s.compositorRunning = x_->compositingManagerRunning();

  // Every top-level, from now on; the redirection (and with it the damage) waits
  // until a composition needs it (with nothing to leave out, the screen is read as it
  // is).
  auto tree = x_->reply<xcb_query_tree_reply_t>(xcb_query_tree(c, x_->root()));
  if (tree) {
    xcb_window_t* kids = xcb_query_tree_children(tree.p);
    for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i) trackNew(s, kids[i], PixelRect{}, 0);
  }
  xcb_flush(c);
}

void X11Compositor::redirect() {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  if (s.redirected || s.compositorRunning) return;
  // Everything from listing the windows to redirecting them happens under a server
  // grab, so that what was on screen at that moment is what the validity describes.
  xcb_grab_server(c);
  auto tree = x_->reply<xcb_query_tree_reply_t>(xcb_query_tree(c, x_->root()));
  std::vector<xcb_window_t> order;  // viewable ones, bottom to top
  if (tree) {
    xcb_window_t* kids = xcb_query_tree_children(tree.p);
    int n = xcb_query_tree_children_length(tree.p);
    std::vector<xcb_get_window_attributes_cookie_t> ac(n);
    std::vector<xcb_get_geometry_cookie_t> gc(n);
    for (int i = 0; i < n; ++i) {
      ac[i] = xcb_get_window_attributes(c, kids[i]);
      gc[i] = xcb_get_geometry(c, kids[i]);
    }
    for (int i = 0; i < n; ++i) {
      auto a = x_->reply<xcb_get_window_attributes_reply_t>(ac[i]);
      auto g = x_->reply<xcb_get_geometry_reply_t>(gc[i]);
      if (!a || !g || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      trackNew(s, kids[i], PixelRect{}, 0);
      auto& t = s.tracked[kids[i]];
      t.area = PixelRect{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
      t.border = g->border_width;
      if (a->map_state == XCB_MAP_STATE_VIEWABLE) order.push_back(kids[i]);
    }
  }
  // Damage from now on, under the grab: what is drawn from here is known, and what
  // was drawn before says nothing of the new pixmaps.
  for (auto& [w, t] : s.tracked) {
    if (t.damage) continue;
    t.damage = xcb_generate_id(c);
    xcb_damage_create(c, t.damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  }
  markCoveredInvalid(s, *x_, order);
  xcb_composite_redirect_subwindows(c, x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  s.redirected = true;
  xcb_ungrab_server(c);
  // What the server painted itself on redirection (window backgrounds) counts at once.
  x_->sync();
  desktop_->drain();
  applyDamage();
}

X11Compositor::~X11Compositor() {
  // The desktop may outlive us: its events no longer come here. Closing the
  // connection ends our redirection and frees every resource of ours.
  desktop_->setListener(nullptr);
}

bool X11Compositor::broken() const { return x_->broken(); }

void X11Compositor::setExclusion(CompositorExclusion exclusion) { s_->exclusion = std::move(exclusion); }

// Replaces the previous exclusion completely, then gives covered windows up to one second to paint
// themselves so that the first picture has fewer gaps.
void X11Compositor::prepare(const ContentFilter& filter) {
  CompositorExclusion exclusion;
  for (const auto& a : filter.excludedApplications) exclusion.processIds.push_back(a.processId);
  for (const auto& w : filter.exceptedWindows) exclusion.exceptedWindows.push_back(w.windowId);
  setExclusion(std::move(exclusion));
  settle(1.0);
}

// Also brings the cached state up to date: it drains the events and turns changed root properties
// into resets. Returns nothing for an unknown id or a lost connection.
std::optional<CompositorDisplay> X11Compositor::display(std::uint32_t id) {
  State& s = *s_;
  desktop_->drain();
  for (xcb_atom_t a : desktop_->tracker().rootChanges()) {
    // Dropping the monitors makes the scale be read again below. A change to another property may
    // mean a new wallpaper, except for the window stacking list, which is no reason to look for
    // one.
    if (a == XCB_ATOM_RESOURCE_MANAGER) s.monitors.reset();
    else if (a != x_->atom("_NET_CLIENT_LIST_STACKING")) s.backgroundKnown = false;
    s.everythingChanged = true;
  }
  if (!s.monitors) {
    s.scale = x_->scale();
    auto monitors = x_->monitors();
    // Leaves the cache unset on a lost connection, so an incomplete list is not kept as the real
    // one.
    if (x_->broken()) return std::nullopt;
    s.monitors = std::move(monitors);
  }
  for (const auto& m : *s.monitors)
    if (m.name == id) return CompositorDisplay{id, m.x, m.y, m.width, m.height, s.scale};
  return std::nullopt;
}

void X11Compositor::onEvent(const xcb_generic_event_t* e) {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  const std::uint8_t type = e->response_type & 0x7f;
  auto change = [&](const PixelRect& r) { s.changes.push_back(r); };
  auto forget = [&](xcb_window_t w, bool destroyed) {
    auto it = s.tracked.find(w);
    if (it == s.tracked.end()) return;
    // The server destroys it with its window.
    if (!destroyed && it->second.damage) xcb_damage_destroy(c, it->second.damage);
    xcb_xfixes_destroy_region(c, it->second.invalid);
    change(it->second.area);
    s.tracked.erase(it);
  };
  if (type == 0) {
    // An error of a request of ours (a window that went away meanwhile): harmless.
  } else if (type == s.damageEvent + XCB_DAMAGE_NOTIFY) {
    auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
    if (auto it = s.tracked.find(d->drawable); it != s.tracked.end()) {
      const auto& t = it->second;
      change(PixelRect{t.area.x + t.border + d->area.x, t.area.y + t.border + d->area.y, d->area.width,
                       d->area.height});
    }
  } else if (type == s.fixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
    s.cursorSerial = 0;  // shape changed: compare again next time
  } else if (s.randrEvent && (type == s.randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                              type == s.randrEvent + XCB_RANDR_NOTIFY)) {
    s.monitors.reset();
    s.everythingChanged = true;
  } else if (type == XCB_CREATE_NOTIFY) {
    auto* ev = reinterpret_cast<const xcb_create_notify_event_t*>(e);
    if (ev->parent == x_->root())
      trackNew(s, ev->window, PixelRect{ev->x, ev->y, ev->width + 2 * ev->border_width,
                                        ev->height + 2 * ev->border_width}, ev->border_width);
  } else if (type == XCB_REPARENT_NOTIFY) {
    auto* ev = reinterpret_cast<const xcb_reparent_notify_event_t*>(e);
    if (ev->parent == x_->root()) {
      // Its size comes with its next ConfigureNotify; until then the whole screen may change.
      trackNew(s, ev->window, PixelRect{ev->x, ev->y, 0, 0}, 0);
      s.everythingChanged = true;
    } else {
      forget(ev->window, false);
    }
  } else if (type == XCB_DESTROY_NOTIFY) {
    forget(reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window, true);
  } else if (type == XCB_MAP_NOTIFY) {
    auto* ev = reinterpret_cast<const xcb_map_notify_event_t*>(e);
    if (auto it = s.tracked.find(ev->window); it != s.tracked.end()) {
      if (s.redirected) {
        // A fresh pixmap: nothing of it is the window's own until painted.
        xcb_xfixes_destroy_region(c, it->second.invalid);
        xcb_xfixes_create_region_from_window(c, it->second.invalid, ev->window, XCB_SHAPE_SK_BOUNDING);
      }
      change(it->second.area);
    }
  } else if (type == XCB_UNMAP_NOTIFY) {
    auto* ev = reinterpret_cast<const xcb_unmap_notify_event_t*>(e);
    if (auto it = s.tracked.find(ev->window); it != s.tracked.end()) change(it->second.area);
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    onConfigure(*reinterpret_cast<const xcb_configure_notify_event_t*>(e));
  } else if (type == XCB_CIRCULATE_NOTIFY) {
    s.everythingChanged = true;
  }
}

void X11Compositor::onConfigure(const xcb_configure_notify_event_t& event) {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  const xcb_configure_notify_event_t* ev = &event;
  auto change = [&](const PixelRect& r) { s.changes.push_back(r); };
  if (auto it = s.tracked.find(ev->window); it != s.tracked.end()) {
    auto& t = it->second;
    const int oldW = t.area.width - 2 * t.border, oldH = t.area.height - 2 * t.border;
    // The old and the new place are both reported, since the move uncovers one and fills the
    // other. A mere restacking arrives here too and reports the same rectangle twice.
    change(t.area);
    // Growing from 100x80 to 120x90 marks a right strip at x 100, 20 wide and 90 high, and a
    // bottom strip at y 80, 120 wide and 10 high. They overlap in the corner, which a union does
    // not mind. When only one side grows, the other strip has size 0.
    if (s.redirected && (ev->width > oldW || ev->height > oldH)) {
      // Grown: the new parts of the pixmap hold nothing of the window yet.
      xcb_rectangle_t grown[2] = {
          {std::int16_t(oldW), 0, std::uint16_t(std::max(0, ev->width - oldW)), ev->height},
          {0, std::int16_t(oldH), ev->width, std::uint16_t(std::max(0, ev->height - oldH))}};
      xcb_xfixes_set_region(c, s.scratch, 2, grown);
      xcb_xfixes_union_region(c, t.invalid, s.scratch, t.invalid);
    }
    // Stored only now, because the strips above are worked out from the old size and border.
    t.area = PixelRect{ev->x, ev->y, ev->width + 2 * ev->border_width, ev->height + 2 * ev->border_width};
    t.border = ev->border_width;
    change(t.area);
  }
  if (ev->window == x_->root()) s.everythingChanged = true;
}

// Moves what the windows painted since the last call out of their invalid regions
// (until the redirection nothing is invalid and there is no damage).
void X11Compositor::applyDamage() {
  State& s = *s_;
  if (!s.redirected) return;
  for (auto& [w, t] : s.tracked) {
    xcb_damage_subtract(s.c, t.damage, XCB_NONE, s.scratch);
    xcb_xfixes_subtract_region(s.c, t.invalid, s.scratch, t.invalid);
  }
}

namespace {

std::optional<PixelRect> sourcePixels(const CompositorDisplay& d, const std::optional<Rect>& source) {
  return linux_impl::sourcePixels(PixelRect{d.x, d.y, d.width, d.height}, d.scale, source);
}

}  // namespace

// Says true when it cannot tell, for an unknown display or an area without pixels, so "false"
// means that the area was really checked.
bool X11Compositor::leavesOutAnything(std::uint32_t id, const std::optional<Rect>& source) {
  auto d = display(id);
  if (!d) return true;
  auto src = sourcePixels(*d, source);
  if (!src) return true;
  return leavesOut(desktop_->tracker().windows(), s_->exclusion, *src);
}

// Waits until the windows beneath the excluded ones have painted themselves, or until the time is
// up. It gives no result; parts still unpainted are simply clipped away by paintWindow.
void X11Compositor::settle(double seconds) {
  State& s = *s_;
  desktop_->drain();
  // Redirected now when anything is to be left out: the waiting is for the windows
  // the redirection finds covered.
  if (!s.redirected && !s.compositorRunning && leavesOut(desktop_->tracker().windows(), s.exclusion, std::nullopt))
    redirect();
  if (!s.redirected) return;
  xcb_connection_t* c = s.c;
  // Counted from after the redirection, so the time that takes does not shorten the wait.
  const double deadline = x11Now() + seconds;
  for (;;) {
    desktop_->drain();
    applyDamage();
    // What still matters: invalid parts of windows lying where excluded windows are
    // (elsewhere the windows above cover them anyway).
    const auto& tops = desktop_->tracker().windows();
    // "hole" gathers the rectangles of the excluded windows, "need" the invalid parts inside them,
    // and "part" is the working copy for one window at a time.
    xcb_xfixes_region_t hole = xcb_generate_id(c), part = xcb_generate_id(c), need = xcb_generate_id(c);
    xcb_xfixes_create_region(c, hole, 0, nullptr);
    xcb_xfixes_create_region(c, part, 0, nullptr);
    xcb_xfixes_create_region(c, need, 0, nullptr);
    bool anyExcluded = false;
    for (const auto& t : tops) {
      if (!t.viewable || t.inputOnly || !leftOut(t, s.exclusion)) continue;
      anyExcluded = true;
      PixelRect o = outer(t);
      xcb_rectangle_t r{std::int16_t(o.x), std::int16_t(o.y), std::uint16_t(o.width), std::uint16_t(o.height)};
      xcb_xfixes_set_region(c, part, 1, &r);
      xcb_xfixes_union_region(c, hole, part, hole);
    }
    bool pending = false;
    if (anyExcluded) {
      for (const auto& t : tops) {
        auto it = s.tracked.find(t.topLevel);
        if (!t.viewable || it == s.tracked.end() || leftOut(t, s.exclusion)) continue;
        // Works on a copy, because the shift to root coordinates must not move the tracked region
        // itself.
        xcb_xfixes_copy_region(c, it->second.invalid, part);
        xcb_xfixes_translate_region(c, part, std::int16_t(t.x + t.border), std::int16_t(t.y + t.border));
        xcb_xfixes_intersect_region(c, part, hole, part);
        xcb_xfixes_union_region(c, need, part, need);
      }
      // The regions live on the server, so only this reply tells whether anything is missing.
      // Without a reply nothing counts as pending and the wait ends.
      auto r = x_->reply<xcb_xfixes_fetch_region_reply_t>(xcb_xfixes_fetch_region(c, need));
      pending = r && xcb_xfixes_fetch_region_rectangles_length(r.p) > 0;
    }
    for (auto r : {hole, part, need}) xcb_xfixes_destroy_region(c, r);
    double left = deadline - x11Now();
    if (!pending || left <= 0 || x_->broken()) return;
    // Waits at most 50 ms before checking again, and less when the deadline is nearer: with 20 ms
    // left it waits 20.
    waitForEvents(std::min(left, 0.05));
  }
}

// Returns true when the socket has something to read, which can also be a hang-up, and false on a
// timeout or an interrupted wait. Nothing is read here; draining is up to the caller.
bool X11Compositor::waitForEvents(double seconds) {
  // Requests still in the client's buffer would never reach the server during the wait, nor would
  // the events they cause come back.
  xcb_flush(s_->c);
  pollfd p{xcb_get_file_descriptor(s_->c), POLLIN, 0};
  // Rounded up so that 0.0004 seconds waits 1 ms; rounded down it would be 0, and a loop around
  // this call would spin.
  int ms = int(std::ceil(std::max(0.0, seconds) * 1000));
  return ::poll(&p, 1, ms) > 0;
}

// Tells whether the area may look different since the last call. Answering empties the record for
// the whole desktop, whichever display was asked about.
bool X11Compositor::takeChanges(std::uint32_t id, const std::optional<Rect>& source, bool cursor) {
  State& s = *s_;
  desktop_->drain();
  applyDamage();
  // Comes before everythingChanged is read, since display sets that flag when a root property has
  // changed.
  auto d = display(id);
  bool changed = s.everythingChanged;
  if (d) {
    if (auto src = sourcePixels(*d, source))
      for (const auto& r : s.changes) changed = changed || r.intersects(*src);
  }
  s.changes.clear();
  s.everythingChanged = false;
  // With cursor false the stored position and serial stay as they are, so a later call that does
  // ask about the cursor still notices the movement.
  if (cursor) {
    auto p = x_->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(s.c, x_->root()));
    if (p && (p->root_x != s.cursorX || p->root_y != s.cursorY)) {
      changed = true;
      s.cursorX = p->root_x;
      s.cursorY = p->root_y;
    }
    if (s.cursorSerial == 0) {
      // If the image cannot be read, the serial stays 0 and the next call tries again.
      if (auto ci = readX11Cursor(*x_)) {
        changed = true;
        s.cursorSerial = ci->serial ? ci->serial : 1;
      }
    }
  }
  return changed;
}

std::optional<Bitmap> X11Compositor::render(std::uint32_t id, const std::optional<Rect>& source, int width,
                                            int height, bool cursor) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // Read straight into memory shared with the server: no buffer of our own to clear
  // and no copy into it.
  Bitmap pixels = frameBuffer(width, height);
  PixelRect used;
  if (!compose(id, source, pixels, 0, 0, width, height, used)) return std::nullopt;
  if (cursor) {
    if (auto image = readX11Cursor(*x_))
      drawX11Cursor(*image, Rect{double(used.x), double(used.y), double(used.width), double(used.height)}, pixels,
                    PixelRect{0, 0, width, height});
  }
  return pixels;
}

// Fills a rectangle of an existing bitmap, without the cursor. The rectangle has to lie within the
// bitmap, because scaleInto works out its write position without checking it again.
bool X11Compositor::renderInto(std::uint32_t id, const std::optional<Rect>& source, Bitmap& into, int x, int y,
                               int width, int height) {
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > into.width || y + height > into.height) return false;
  PixelRect used;
  return compose(id, source, into, x, y, width, height, used);
}

// The wallpaper pixmap the desktop publishes, if any.
void X11Compositor::paintBackground(std::uint32_t target, const PixelRect& src) {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  if (!s.backgroundKnown) {
    s.background.reset();
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
      auto v = x_->cardinals(x_->root(), x_->atom(name), XCB_ATOM_PIXMAP);
      if (v.empty() || v[0] == 0) continue;
      auto g = x_->reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c, v[0]));
      // Depths other than 24 and 32 have no entry and read as 0, so such a pixmap is passed over
      // and the next name is tried.
      if (!g || !s.depthFormats[g->depth]) continue;
      s.background = std::pair{v[0], g->depth};
      break;
    }
    // A lost connection is not remembered as "no wallpaper".
    s.backgroundKnown = !x_->broken();
  }
  if (!s.background) return;
  xcb_render_picture_t bg = xcb_generate_id(c);
  // A pixmap smaller than the screen is tiled from the root's corner. With a tile 256 wide and an
  // area starting at x 1920, the picture begins at column 128 of the tile.
  std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
  xcb_render_create_picture(c, bg, s.background->first, s.depthFormats[s.background->second], XCB_RENDER_CP_REPEAT,
                            &repeat);
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, bg, XCB_NONE, target, std::int16_t(src.x), std::int16_t(src.y), 0,
                       0, 0, 0, std::uint16_t(src.width), std::uint16_t(src.height));
  xcb_render_free_picture(c, bg);
}

// Where no window is, the screen shows the root itself: taken from there.
void X11Compositor::paintRootRemainder(std::uint32_t target, const PixelRect& src,
                                       const std::vector<X11TopLevel>& tops) {
  xcb_connection_t* c = s_->c;
  xcb_xfixes_region_t clip = xcb_generate_id(c), part = xcb_generate_id(c);
  xcb_rectangle_t screenRect{0, 0, x_->screen()->width_in_pixels, x_->screen()->height_in_pixels};
  xcb_xfixes_create_region(c, clip, 1, &screenRect);
  // Excluded windows are cut out of the clip as well. Their place on the root must not be copied,
  // since the screen shows them there; the wallpaper painted earlier remains visible instead.
  for (const auto& t : tops) {
    if (!t.viewable || t.inputOnly) continue;
    xcb_xfixes_create_region_from_window(c, part, t.topLevel, XCB_SHAPE_SK_BOUNDING);
    xcb_xfixes_translate_region(c, part, std::int16_t(t.x + t.border), std::int16_t(t.y + t.border));
    xcb_xfixes_subtract_region(c, clip, part, clip);
    xcb_xfixes_destroy_region(c, part);
  }
  // The clip is in root coordinates and the target starts at the area's corner, hence the shift:
  // for an area at x 1920, everything moves left by 1920.
  xcb_xfixes_set_picture_clip_region(c, target, clip, std::int16_t(-src.x), std::int16_t(-src.y));
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, s_->rootPicture, XCB_NONE, target, std::int16_t(src.x),
                       std::int16_t(src.y), 0, 0, 0, 0, std::uint16_t(src.width), std::uint16_t(src.height));
  xcb_xfixes_destroy_region(c, clip);
}

// Painted where the window's shape is and its contents are valid.
void X11Compositor::paintWindow(std::uint32_t target, const PixelRect& src, const X11TopLevel& t) {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  auto fmt = s.visualFormats.find(t.visual);
  // Without a format for its visual the pixmap cannot be read, so the window is missing from the
  // picture and whatever lies beneath stays.
  if (fmt == s.visualFormats.end()) return;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  // Named anew for each picture, because a window gets a different pixmap when it is resized or
  // mapped again. It works only for a redirected window, whether by redirect or by the compositing
  // manager.
  xcb_composite_name_window_pixmap(c, t.topLevel, pixmap);
  xcb_render_picture_t pic = xcb_generate_id(c);
  std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  xcb_render_create_picture(c, pic, pixmap, fmt->second, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);

  xcb_xfixes_region_t part = xcb_generate_id(c);
  xcb_xfixes_create_region_from_window(c, part, t.topLevel, XCB_SHAPE_SK_BOUNDING);
  // With a compositing manager no validity is tracked, so the shape alone decides.
  if (s.redirected) {
    auto tr = s.tracked.find(t.topLevel);
    if (tr == s.tracked.end())
      xcb_xfixes_set_region(c, part, 0, nullptr);  // unknown to us: treat as not yet painted
    else
      xcb_xfixes_subtract_region(c, part, tr->second.invalid, part);
  }
  // The region starts inside the border, while the pixmap includes the border. This offset
  // therefore adds the border, and the composite below uses the outer corner instead.
  xcb_xfixes_set_picture_clip_region(c, target, part, std::int16_t(t.x + t.border - src.x),
                                     std::int16_t(t.y + t.border - src.y));
  xcb_xfixes_destroy_region(c, part);

  xcb_render_picture_t mask = XCB_NONE;
  // Opacity is applied by compositing managers; without one the screen shows the window opaque,
  // and so does the picture. The upper 16 bits serve as the mask's alpha: 0x80000000 gives 0x8000,
  // about half.
  if (s.compositorRunning && t.opacity && *t.opacity != 0xffffffffu) {
    mask = xcb_generate_id(c);
    xcb_render_create_solid_fill(c, mask, xcb_render_color_t{0, 0, 0, std::uint16_t(*t.opacity >> 16)});
  }
  // Blending is needed only when the pixmap or the mask has alpha; other windows simply replace
  // what is beneath them.
  const bool hasAlpha = t.depth == 32 || mask != XCB_NONE;
  const PixelRect o = outer(t);
  xcb_render_composite(c, hasAlpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, pic, mask, target, 0, 0, 0, 0,
                       std::int16_t(o.x - src.x), std::int16_t(o.y - src.y), std::uint16_t(o.width),
                       std::uint16_t(o.height));
  if (mask) xcb_render_free_picture(c, mask);
  xcb_render_free_picture(c, pic);
  xcb_free_pixmap(c, pixmap);
}

bool X11Compositor::windowsDrawOffScreen() const { return s_->redirected || s_->compositorRunning; }

Bitmap X11Compositor::frameBuffer(int width, int height) {
  if (auto shared = s_->readBack->sharedBitmap(width, height)) return std::move(*shared);
  return Bitmap::make(width, height, PixelLayout::BGRA, true);
}

namespace {
// A stream's frame waits this long, once, for the windows the redirection finds covered.
constexpr double kLateRedirectSettleSeconds = 0.25;
}  // namespace

bool X11Compositor::compose(std::uint32_t id, const std::optional<Rect>& source, Bitmap& into, int ox, int oy,
                            int width, int height, PixelRect& area) {
  State& s = *s_;
  if (x_->broken() || width <= 0 || height <= 0) return false;
  auto d = display(id);
  if (!d) return false;
  auto srcOpt = sourcePixels(*d, source);
  if (!srcOpt) return false;
  const PixelRect src = *srcOpt;
  if (src.width > 32767 || src.height > 32767) return false;

  applyDamage();
  const bool scaling = src.width != width || src.height != height;
  if (scaling && (s.unscaled.width != src.width || s.unscaled.height != src.height))
    s.unscaled = Bitmap::make(src.width, src.height, PixelLayout::BGRA, true);
  Bitmap& pixels = scaling ? s.unscaled : into;
  const int px = scaling ? 0 : ox, py = scaling ? 0 : oy;
  bool ok = readDirectly(src, pixels, px, py);
  if (!ok) {
    if (x_->broken()) return false;
    // Redirected only now, a window to leave out having just come: what the windows
    // beneath it hold is theirs once they have painted it, moments later. Composed at
    // once, those parts showed the root instead (black on a bare server).
    if (!s.redirected && !s.compositorRunning) settle(kLateRedirectSettleSeconds);
    redirect();
    ok = composeInto(src, pixels, px, py);
  }
  if (!ok || (scaling && !scaleInto(src, into, ox, oy, width, height))) return false;
  area = src;
  return true;
}

// Without a compositing manager (whose picture may lag behind the windows) and with
// nothing to leave out across the area, the screen is read as it is. The events that
// came with the read tell whether a window to leave out appeared before it was done:
// the server sends them ahead of the reply, so the tracker knows them once it is in.
bool X11Compositor::readDirectly(const PixelRect& src, Bitmap& into, int ox, int oy) {
  State& s = *s_;
  if (s.compositorRunning || leavesOut(desktop_->tracker().windows(), s.exclusion, src)) return false;
  // This writes into the bitmap before the second check, so after a "false" those pixels must not
  // be used; composeInto overwrites the same rectangle.
  if (!s.readBack->read(x_->root(), src, into, ox, oy)) return false;
  return !leavesOut(desktop_->tracker().windows(), s.exclusion, src);
}

// Paints the picture on the server from back to front and fetches it in one read, so no window
// contents travel to the client separately.
bool X11Compositor::composeInto(const PixelRect& src, Bitmap& into, int ox, int oy) {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  // Read after the damage: a window that appeared meanwhile is known with its owners.
  const auto& tops = desktop_->tracker().windows();
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  // The root's depth is what lets the root's picture format fit this pixmap.
  xcb_create_pixmap(c, x_->screen()->root_depth, pixmap, x_->root(), std::uint16_t(src.width),
                    std::uint16_t(src.height));
  xcb_render_picture_t target = xcb_generate_id(c);
  xcb_render_create_picture(c, target, pixmap, s.rootFormat, 0, nullptr);
  xcb_rectangle_t all{0, 0, std::uint16_t(src.width), std::uint16_t(src.height)};
  // A new pixmap has undefined contents. Opaque black is what remains where no wallpaper, root or
  // window paints.
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target, xcb_render_color_t{0, 0, 0, 0xffff}, 1, &all);
  // Comes before the steps that set a clip on the target, so the wallpaper reaches all of it.
  paintBackground(target, src);
  if (!s.compositorRunning) paintRootRemainder(target, src, tops);
  // Each window is painted over the ones before it in the list, so the list order becomes the
  // stacking in the picture.
  for (const auto& t : tops) {
    if (!t.viewable || t.inputOnly || !outer(t).intersects(src) || leftOut(t, s.exclusion)) continue;
    paintWindow(target, src, t);
  }
  xcb_render_free_picture(c, target);
  // The read is handled after the drawing requests sent before it, so it sees the finished
  // picture. The pixmap may be freed only afterwards.
  const bool ok = s.readBack->read(pixmap, PixelRect{0, 0, src.width, src.height}, into, ox, oy);
  xcb_free_pixmap(c, pixmap);
  xcb_flush(c);
  return ok;
}

bool X11Compositor::scaleInto(const PixelRect& src, Bitmap& into, int ox, int oy, int width, int height) {
  State& s = *s_;
  return s.scaler.scale(s.unscaled, PixelRect{0, 0, src.width, src.height}, into, ox, oy, width, height);
}

}  // namespace clipvane::platform::linux_impl
