#include "Platform/Linux/X11/X11Compositor.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

namespace clipvane::platform::linux_impl {

namespace {

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool intersects(const PixelRect& o) const {
    return w > 0 && h > 0 && o.w > 0 && o.h > 0 && x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
};

}  // namespace

struct X11Compositor::State {
  xcb_connection_t* c = nullptr;
  std::uint8_t damageEvent = 0;
  std::uint8_t fixesEvent = 0;
  bool haveShm = false;
  bool compositorRunning = false;  // a compositing manager redirects the windows
  bool redirected = false;         // we redirect them ourselves

  struct Tracked {
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t invalid = 0;  // window-relative (origin inside the border)
    int x = 0, y = 0, width = 0, height = 0, border = 0;
  };
  std::map<xcb_window_t, Tracked> tracked;
  xcb_xfixes_region_t scratch = 0;

  std::map<xcb_visualid_t, xcb_render_pictformat_t> visualFormats;
  xcb_render_pictformat_t rootFormat = 0;
  std::map<std::uint8_t, xcb_render_pictformat_t> depthFormats;  // standard formats by depth
  xcb_render_picture_t rootPicture = 0;

  CompositorExclusion exclusion;

  // Changed root rectangles since the last takeChanges (pixels, global).
  std::vector<PixelRect> changes;
  bool everythingChanged = true;
  std::uint32_t cursorSerial = 0;
  int cursorX = -1, cursorY = -1;

  // Shared-memory segment for reading the composed picture.
  int shmId = -1;
  void* shmAddr = nullptr;
  std::size_t shmSize = 0;
  xcb_shm_seg_t shmSeg = 0;

  SwsContext* sws = nullptr;
  Bitmap unscaled;  // the composed picture before scaling, kept between renders

  ~State() {
    if (sws) sws_freeContext(sws);
    if (shmAddr) shmdt(shmAddr);
  }
};

namespace {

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

std::unique_ptr<X11Compositor> X11Compositor::open(std::string* why) {
  auto fail = [&](const char* reason) -> std::unique_ptr<X11Compositor> {
    if (why) *why = reason;
    return nullptr;
  };
  auto x = X11Connection::open();
  if (!x) return fail("no X display");
  xcb_connection_t* c = x->get();
  for (xcb_extension_t* ext : {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_render_id}) {
    const xcb_query_extension_reply_t* e = xcb_get_extension_data(c, ext);
    if (!e || !e->present) return fail("the X server lacks Composite, Damage, XFixes or Render");
  }
  XcbReply<xcb_composite_query_version_reply_t> cv(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  XcbReply<xcb_xfixes_query_version_reply_t> fv(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  XcbReply<xcb_damage_query_version_reply_t> dv(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  XcbReply<xcb_render_query_version_reply_t> rv(
      xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
  if (!cv || (cv->major_version == 0 && cv->minor_version < 2)) return fail("Composite 0.2 is missing");
  if (!fv || fv->major_version < 2) return fail("XFixes 2 is missing");
  if (!dv || !rv) return fail("Damage or Render does not answer");
  return std::unique_ptr<X11Compositor>(new X11Compositor(std::move(x)));
}

X11Compositor::X11Compositor(std::shared_ptr<X11Connection> x) : x_(std::move(x)), s_(std::make_unique<State>()) {
  State& s = *s_;
  s.c = x_->get();
  xcb_connection_t* c = s.c;
  s.damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  s.fixesEvent = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  s.haveShm = shm && shm->present;

  XcbReply<xcb_render_query_pict_formats_reply_t> pf(
      xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
  if (pf) {
    for (auto si = xcb_render_query_pict_formats_screens_iterator(pf.p); si.rem; xcb_render_pictscreen_next(&si))
      for (auto di = xcb_render_pictscreen_depths_iterator(si.data); di.rem; xcb_render_pictdepth_next(&di))
        for (auto vi = xcb_render_pictdepth_visuals_iterator(di.data); vi.rem; xcb_render_pictvisual_next(&vi))
          s.visualFormats[vi.data->visual] = vi.data->format;
    s.depthFormats[24] = findStandardFormat(pf.p, 24, false);
    s.depthFormats[32] = findStandardFormat(pf.p, 32, true);
  }
  s.rootFormat = s.visualFormats[x_->screen()->root_visual];
  s.rootPicture = xcb_generate_id(c);
  std::uint32_t mode = XCB_SUBWINDOW_MODE_CLIP_BY_CHILDREN;
  xcb_render_create_picture(c, s.rootPicture, x_->root(), s.rootFormat, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);
  s.scratch = xcb_generate_id(c);
  xcb_xfixes_create_region(c, s.scratch, 0, nullptr);

  x_->preloadAtoms({"WM_STATE", "_NET_WM_PID", "_CLIPVANE_CAPTURE_EXCLUDE", "_NET_WM_WINDOW_OPACITY",
                    "_XROOTPMAP_ID", "ESETROOT_PMAP_ID", "_NET_CLIENT_LIST_STACKING"});
  std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, x_->root(), XCB_CW_EVENT_MASK, &events);
  xcb_xfixes_select_cursor_input(c, x_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);

  s.compositorRunning = x_->compositingManagerRunning();

  // Everything from listing the windows to redirecting them happens under a server
  // grab, so that what was on screen at that moment is what the validity describes.
  xcb_grab_server(c);
  XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x_->root()), nullptr));
  std::vector<xcb_window_t> order;  // bottom to top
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
      XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, ac[i], nullptr));
      XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, gc[i], nullptr));
      if (!a || !g || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      State::Tracked t;
      t.damage = xcb_generate_id(c);
      xcb_damage_create(c, t.damage, kids[i], XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      t.invalid = xcb_generate_id(c);
      xcb_xfixes_create_region(c, t.invalid, 0, nullptr);
      t.x = g->x;
      t.y = g->y;
      t.width = g->width;
      t.height = g->height;
      t.border = g->border_width;
      s.tracked[kids[i]] = t;
      if (a->map_state == XCB_MAP_STATE_VIEWABLE) order.push_back(kids[i]);
    }
  }
  if (!s.compositorRunning) {
    // A window is valid where it was on screen, uncovered; elsewhere its new pixmap
    // holds other windows' pixels (or nothing) until it is painted.
    xcb_rectangle_t screenRect{0, 0, x_->screen()->width_in_pixels, x_->screen()->height_in_pixels};
    xcb_xfixes_region_t above = xcb_generate_id(c), screen = xcb_generate_id(c), bound = xcb_generate_id(c),
                        visible = xcb_generate_id(c);
    xcb_xfixes_create_region(c, above, 0, nullptr);
    xcb_xfixes_create_region(c, screen, 1, &screenRect);
    xcb_xfixes_create_region(c, bound, 0, nullptr);
    xcb_xfixes_create_region(c, visible, 0, nullptr);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const State::Tracked& t = s.tracked[*it];
      xcb_xfixes_destroy_region(c, bound);
      xcb_xfixes_create_region_from_window(c, bound, *it, XCB_SHAPE_SK_BOUNDING);
      xcb_xfixes_translate_region(c, bound, std::int16_t(t.x + t.border), std::int16_t(t.y + t.border));
      xcb_xfixes_subtract_region(c, bound, above, visible);
      xcb_xfixes_intersect_region(c, visible, screen, visible);
      xcb_xfixes_subtract_region(c, bound, visible, t.invalid);
      xcb_xfixes_translate_region(c, t.invalid, std::int16_t(-(t.x + t.border)), std::int16_t(-(t.y + t.border)));
      xcb_xfixes_union_region(c, above, bound, above);
    }
    for (auto r : {above, screen, bound, visible}) xcb_xfixes_destroy_region(c, r);
    xcb_composite_redirect_subwindows(c, x_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    s.redirected = true;
  }
  xcb_ungrab_server(c);
  xcb_flush(c);
}

X11Compositor::~X11Compositor() {
  // Closing the connection ends our redirection and frees every resource of ours.
}

bool X11Compositor::broken() const { return x_->broken(); }

void X11Compositor::setExclusion(CompositorExclusion exclusion) { s_->exclusion = std::move(exclusion); }

std::optional<CompositorDisplay> X11Compositor::display(std::uint32_t id) {
  double scale = x_->scale();
  for (const auto& m : x_->monitors()) {
    if (m.name == id) return CompositorDisplay{id, m.x, m.y, m.width, m.height, scale};
  }
  return std::nullopt;
}

namespace {

void trackNew(X11Compositor::State&, xcb_connection_t*, xcb_window_t, int, int, int, int, int);

}  // namespace

// Reads pending events: window changes, damage, cursor changes.
static void drainEvents(X11Compositor::State& s, X11Connection& x) {
  xcb_connection_t* c = s.c;
  auto addChange = [&](int x0, int y0, int w, int h) { s.changes.push_back(PixelRect{x0, y0, w, h}); };
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
    std::uint8_t type = e->response_type & 0x7f;
    if (type == 0) {
      // An error of a request of ours (a window that went away meanwhile): harmless.
    } else if (type == s.damageEvent + XCB_DAMAGE_NOTIFY) {
      auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e);
      auto it = s.tracked.find(d->drawable);
      if (it != s.tracked.end()) {
        const auto& t = it->second;
        addChange(t.x + t.border + d->area.x, t.y + t.border + d->area.y, d->area.width, d->area.height);
      }
    } else if (type == s.fixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
      s.cursorSerial = 0;  // shape changed: compare again next time
    } else if (type == XCB_CREATE_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_create_notify_event_t*>(e);
      if (ev->parent == x.root())
        trackNew(s, c, ev->window, ev->x, ev->y, ev->width, ev->height, ev->border_width);
    } else if (type == XCB_REPARENT_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_reparent_notify_event_t*>(e);
      if (ev->parent == x.root()) {
        XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, ev->window), nullptr));
        if (g) trackNew(s, c, ev->window, g->x, g->y, g->width, g->height, g->border_width);
      } else {
        auto it = s.tracked.find(ev->window);
        if (it != s.tracked.end()) {
          xcb_damage_destroy(c, it->second.damage);
          xcb_xfixes_destroy_region(c, it->second.invalid);
          addChange(it->second.x, it->second.y, it->second.width + 2 * it->second.border,
                    it->second.height + 2 * it->second.border);
          s.tracked.erase(it);
        }
      }
    } else if (type == XCB_DESTROY_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
      auto it = s.tracked.find(ev->window);
      if (it != s.tracked.end()) {
        xcb_xfixes_destroy_region(c, it->second.invalid);
        s.tracked.erase(it);
      }
    } else if (type == XCB_MAP_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
      auto it = s.tracked.find(ev->window);
      if (it != s.tracked.end()) {
        auto& t = it->second;
        if (s.redirected) {
          // A fresh pixmap: nothing of it is the window's own until painted.
          xcb_xfixes_destroy_region(c, t.invalid);
          xcb_xfixes_create_region_from_window(c, t.invalid, ev->window, XCB_SHAPE_SK_BOUNDING);
        }
        addChange(t.x, t.y, t.width + 2 * t.border, t.height + 2 * t.border);
      }
    } else if (type == XCB_UNMAP_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_unmap_notify_event_t*>(e);
      auto it = s.tracked.find(ev->window);
      if (it != s.tracked.end())
        addChange(it->second.x, it->second.y, it->second.width + 2 * it->second.border,
                  it->second.height + 2 * it->second.border);
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_configure_notify_event_t*>(e);
      auto it = s.tracked.find(ev->window);
      if (it != s.tracked.end()) {
        auto& t = it->second;
        addChange(t.x, t.y, t.width + 2 * t.border, t.height + 2 * t.border);
        if (s.redirected && (ev->width > t.width || ev->height > t.height)) {
          // Grown: the new parts of the pixmap hold nothing of the window yet.
          xcb_rectangle_t grown[2] = {
              {std::int16_t(t.width), 0, std::uint16_t(std::max(0, ev->width - t.width)), ev->height},
              {0, std::int16_t(t.height), ev->width, std::uint16_t(std::max(0, ev->height - t.height))}};
          xcb_xfixes_set_region(c, s.scratch, 2, grown);
          xcb_xfixes_union_region(c, t.invalid, s.scratch, t.invalid);
        }
        t.x = ev->x;
        t.y = ev->y;
        t.width = ev->width;
        t.height = ev->height;
        t.border = ev->border_width;
        addChange(t.x, t.y, t.width + 2 * t.border, t.height + 2 * t.border);
      }
      if (ev->window == x.root()) s.everythingChanged = true;
    } else if (type == XCB_CIRCULATE_NOTIFY) {
      s.everythingChanged = true;
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if (ev->atom == x.atom("_XROOTPMAP_ID") || ev->atom == x.atom("ESETROOT_PMAP_ID") ||
          ev->atom == XCB_ATOM_RESOURCE_MANAGER)
        s.everythingChanged = true;
    }
    free(e);
  }
}

namespace {

void trackNew(X11Compositor::State& s, xcb_connection_t* c, xcb_window_t w, int x, int y, int width, int height,
              int border) {
  if (s.tracked.count(w)) return;
  X11Compositor::State::Tracked t;
  t.damage = xcb_generate_id(c);
  xcb_damage_create(c, t.damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  t.invalid = xcb_generate_id(c);
  if (s.redirected)
    xcb_xfixes_create_region_from_window(c, t.invalid, w, XCB_SHAPE_SK_BOUNDING);
  else
    xcb_xfixes_create_region(c, t.invalid, 0, nullptr);
  // (When the region cannot be made from the window, it stays empty; the window is
  // unmapped then and its map makes it invalid as a whole.)
  t.x = x;
  t.y = y;
  t.width = width;
  t.height = height;
  t.border = border;
  s.tracked[w] = t;
}

}  // namespace

// Moves what the windows painted since the last call out of their invalid regions.
static void applyDamage(X11Compositor::State& s) {
  for (auto& [w, t] : s.tracked) {
    xcb_damage_subtract(s.c, t.damage, XCB_NONE, s.scratch);
    if (s.redirected) xcb_xfixes_subtract_region(s.c, t.invalid, s.scratch, t.invalid);
  }
}

namespace {

bool excluded(const X11TopLevel& t, const CompositorExclusion& ex) {
  if (t.excludedByProperty) return true;
  if (!t.pid) return false;
  if (std::find(ex.processIds.begin(), ex.processIds.end(), *t.pid) == ex.processIds.end()) return false;
  return std::find(ex.exceptedWindows.begin(), ex.exceptedWindows.end(), t.client) == ex.exceptedWindows.end();
}

}  // namespace

void X11Compositor::settle(double seconds) {
  State& s = *s_;
  if (!s.redirected) return;
  xcb_connection_t* c = s.c;
  const double deadline = monotonicSeconds() + seconds;
  for (;;) {
    drainEvents(s, *x_);
    applyDamage(s);
    // What still matters: invalid parts of windows lying where excluded windows are
    // (elsewhere the windows above cover them anyway).
    auto tops = x_->topLevels();
    xcb_xfixes_region_t hole = xcb_generate_id(c), part = xcb_generate_id(c), need = xcb_generate_id(c);
    xcb_xfixes_create_region(c, hole, 0, nullptr);
    xcb_xfixes_create_region(c, part, 0, nullptr);
    xcb_xfixes_create_region(c, need, 0, nullptr);
    bool anyExcluded = false;
    for (const auto& t : tops) {
      if (!t.viewable || t.inputOnly || !excluded(t, s.exclusion)) continue;
      anyExcluded = true;
      xcb_rectangle_t r{std::int16_t(t.x), std::int16_t(t.y), std::uint16_t(t.width + 2 * t.border),
                        std::uint16_t(t.height + 2 * t.border)};
      xcb_xfixes_set_region(c, part, 1, &r);
      xcb_xfixes_union_region(c, hole, part, hole);
    }
    bool pending = false;
    if (anyExcluded) {
      for (const auto& t : tops) {
        auto it = s.tracked.find(t.topLevel);
        if (!t.viewable || it == s.tracked.end() || excluded(t, s.exclusion)) continue;
        xcb_xfixes_copy_region(c, it->second.invalid, part);
        xcb_xfixes_translate_region(c, part, std::int16_t(t.x + t.border), std::int16_t(t.y + t.border));
        xcb_xfixes_intersect_region(c, part, hole, part);
        xcb_xfixes_union_region(c, need, part, need);
      }
      XcbReply<xcb_xfixes_fetch_region_reply_t> r(
          xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, need), nullptr));
      pending = r && xcb_xfixes_fetch_region_rectangles_length(r.p) > 0;
    }
    for (auto r : {hole, part, need}) xcb_xfixes_destroy_region(c, r);
    double left = deadline - monotonicSeconds();
    if (!pending || left <= 0 || x_->broken()) return;
    waitForEvents(std::min(left, 0.05));
  }
}

bool X11Compositor::waitForEvents(double seconds) {
  xcb_flush(s_->c);
  pollfd p{xcb_get_file_descriptor(s_->c), POLLIN, 0};
  int ms = int(std::ceil(std::max(0.0, seconds) * 1000));
  return ::poll(&p, 1, ms) > 0;
}

namespace {

struct SourcePixels {
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<SourcePixels> sourcePixels(const CompositorDisplay& d, const std::optional<Rect>& source) {
  if (!source || source->isEmpty()) return SourcePixels{d.x, d.y, d.width, d.height};
  long x0 = std::lround(source->minX() * d.scale), y0 = std::lround(source->minY() * d.scale);
  long x1 = std::lround(source->maxX() * d.scale), y1 = std::lround(source->maxY() * d.scale);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return SourcePixels{d.x + int(x0), d.y + int(y0), int(x1 - x0), int(y1 - y0)};
}

}  // namespace

bool X11Compositor::takeChanges(std::uint32_t id, const std::optional<Rect>& source, bool cursor) {
  State& s = *s_;
  drainEvents(s, *x_);
  applyDamage(s);
  auto d = display(id);
  bool changed = s.everythingChanged;
  if (d) {
    if (auto src = sourcePixels(*d, source)) {
      PixelRect area{src->x, src->y, src->w, src->h};
      for (const auto& r : s.changes) changed = changed || r.intersects(area);
    }
  }
  s.changes.clear();
  s.everythingChanged = false;
  if (cursor) {
    XcbReply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(s.c, xcb_query_pointer(s.c, x_->root()), nullptr));
    if (p && (p->root_x != s.cursorX || p->root_y != s.cursorY)) {
      changed = true;
      s.cursorX = p->root_x;
      s.cursorY = p->root_y;
    }
    if (s.cursorSerial == 0) {
      XcbReply<xcb_xfixes_get_cursor_image_reply_t> ci(
          xcb_xfixes_get_cursor_image_reply(s.c, xcb_xfixes_get_cursor_image(s.c), nullptr));
      if (ci) {
        changed = true;
        s.cursorSerial = ci->cursor_serial ? ci->cursor_serial : 1;
      }
    }
  }
  return changed;
}

namespace {

// Copies rows of the composed pixmap (no alpha channel) into `out` at (ox, oy), opaque.
void copyOpaque(const std::uint8_t* from, int w, int rows, Bitmap& out, int ox, int oy) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* src = from + std::size_t(r) * std::size_t(w) * 4;
    std::uint8_t* dst = out.row(oy + r) + std::size_t(ox) * 4;
    for (int x = 0; x < w; ++x) {
      std::uint32_t p;
      std::memcpy(&p, src + std::size_t(x) * 4, 4);
      p |= 0xff000000u;
      std::memcpy(dst + std::size_t(x) * 4, &p, 4);
    }
  }
}

// Reads the w x h pixmap into `out` (which must hold it) with its top-left at (ox, oy).
bool readPixels(X11Compositor::State& s, xcb_drawable_t drawable, int w, int h, Bitmap& out, int ox, int oy) {
  xcb_connection_t* c = s.c;
  const std::size_t size = std::size_t(w) * std::size_t(h) * 4;
  bool done = false;
  if (s.haveShm) {
    if (s.shmSize < size) {
      if (s.shmAddr) {
        xcb_shm_detach(c, s.shmSeg);
        shmdt(s.shmAddr);
        s.shmAddr = nullptr;
        s.shmSize = 0;
      }
      int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      if (id >= 0) {
        void* addr = shmat(id, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          s.shmSeg = xcb_generate_id(c);
          xcb_void_cookie_t ck = xcb_shm_attach_checked(c, s.shmSeg, std::uint32_t(id), 0);
          xcb_generic_error_t* err = xcb_request_check(c, ck);
          shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
          if (!err) {
            s.shmAddr = addr;
            s.shmSize = size;
          } else {
            free(err);
            shmdt(addr);
            s.haveShm = false;  // a remote server: plain GetImage from now on
          }
        } else {
          shmctl(id, IPC_RMID, nullptr);
          s.haveShm = false;
        }
      } else {
        s.haveShm = false;
      }
    }
    if (s.shmAddr) {
      XcbReply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, drawable, 0, 0, std::uint16_t(w), std::uint16_t(h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, s.shmSeg, 0),
          nullptr));
      if (r && r->size >= size) {
        copyOpaque(static_cast<const std::uint8_t*>(s.shmAddr), w, h, out, ox, oy);
        done = true;
      }
    }
  }
  if (!done) {
    // Row bands keep each reply well inside the server's limits.
    const int band = std::max(1, int((4u << 20) / (std::size_t(w) * 4)));
    for (int y = 0; y < h; y += band) {
      int rows = std::min(band, h - y);
      XcbReply<xcb_get_image_reply_t> r(xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, std::int16_t(y), std::uint16_t(w),
                        std::uint16_t(rows), ~0u),
          nullptr));
      if (!r || std::size_t(xcb_get_image_data_length(r.p)) < std::size_t(w) * rows * 4) return false;
      copyOpaque(xcb_get_image_data(r.p), w, rows, out, ox, oy + y);
    }
  }
  return true;
}

void drawCursor(X11Compositor::State& s, const SourcePixels& src, Bitmap& out) {
  XcbReply<xcb_xfixes_get_cursor_image_reply_t> ci(
      xcb_xfixes_get_cursor_image_reply(s.c, xcb_xfixes_get_cursor_image(s.c), nullptr));
  if (!ci || ci->width == 0 || ci->height == 0) return;
  const std::uint32_t* img = xcb_xfixes_get_cursor_image_cursor_image(ci.p);
  const double fx = double(out.width) / src.w, fy = double(out.height) / src.h;
  const int cw = std::max(1, int(std::lround(ci->width * fx))), ch = std::max(1, int(std::lround(ci->height * fy)));
  const int ox = int(std::lround((ci->x - ci->xhot - src.x) * fx)), oy = int(std::lround((ci->y - ci->yhot - src.y) * fy));
  for (int j = 0; j < ch; ++j) {
    int y = oy + j;
    if (y < 0 || y >= out.height) continue;
    int sy = std::min(int(ci->height) - 1, int(j / fy));
    std::uint8_t* row = out.row(y);
    for (int i = 0; i < cw; ++i) {
      int x = ox + i;
      if (x < 0 || x >= out.width) continue;
      int sx = std::min(int(ci->width) - 1, int(i / fx));
      std::uint32_t argb = img[sy * ci->width + sx];  // premultiplied
      unsigned a = argb >> 24;
      if (!a) continue;
      std::uint8_t* p = row + 4 * x;
      const unsigned inv = 255 - a;
      p[0] = std::uint8_t((argb & 0xff) + (p[0] * inv + 127) / 255);
      p[1] = std::uint8_t(((argb >> 8) & 0xff) + (p[1] * inv + 127) / 255);
      p[2] = std::uint8_t(((argb >> 16) & 0xff) + (p[2] * inv + 127) / 255);
    }
  }
}

}  // namespace

std::optional<Bitmap> X11Compositor::render(std::uint32_t id, const std::optional<Rect>& source, int width,
                                            int height, bool cursor) {
  if (width <= 0 || height <= 0) return std::nullopt;
  Bitmap pixels = Bitmap::make(width, height, PixelLayout::BGRA, true);
  int used[4];
  if (!compose(id, source, pixels, 0, 0, width, height, used)) return std::nullopt;
  if (cursor) drawCursor(*s_, SourcePixels{used[0], used[1], used[2], used[3]}, pixels);
  return pixels;
}

bool X11Compositor::renderInto(std::uint32_t id, const std::optional<Rect>& source, Bitmap& into, int x, int y,
                               int width, int height) {
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > into.width || y + height > into.height) return false;
  int used[4];
  return compose(id, source, into, x, y, width, height, used);
}

bool X11Compositor::compose(std::uint32_t id, const std::optional<Rect>& source, Bitmap& into, int ox, int oy,
                            int width, int height, int area[4]) {
  State& s = *s_;
  xcb_connection_t* c = s.c;
  if (x_->broken() || width <= 0 || height <= 0) return false;
  auto d = display(id);
  if (!d) return false;
  auto srcOpt = sourcePixels(*d, source);
  if (!srcOpt) return false;
  const SourcePixels src = *srcOpt;
  if (src.w > 32767 || src.h > 32767) return false;

  drainEvents(s, *x_);
  applyDamage(s);
  auto tops = x_->topLevels();
  const std::uint8_t depth = x_->screen()->root_depth;

  xcb_pixmap_t target = xcb_generate_id(c);
  xcb_create_pixmap(c, depth, target, x_->root(), std::uint16_t(src.w), std::uint16_t(src.h));
  xcb_render_picture_t dst = xcb_generate_id(c);
  xcb_render_create_picture(c, dst, target, s.rootFormat, 0, nullptr);
  xcb_rectangle_t all{0, 0, std::uint16_t(src.w), std::uint16_t(src.h)};
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, dst, xcb_render_color_t{0, 0, 0, 0xffff}, 1, &all);

  // Root background: the wallpaper pixmap the desktop publishes, if any.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    auto v = x_->cardinals(x_->root(), x_->atom(name), XCB_ATOM_PIXMAP);
    if (v.empty() || v[0] == 0) continue;
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, v[0]), nullptr));
    if (!g || !s.depthFormats[g->depth]) continue;
    xcb_render_picture_t bg = xcb_generate_id(c);
    std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
    xcb_render_create_picture(c, bg, v[0], s.depthFormats[g->depth], XCB_RENDER_CP_REPEAT, &repeat);
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, bg, XCB_NONE, dst, std::int16_t(src.x), std::int16_t(src.y), 0,
                         0, 0, 0, std::uint16_t(src.w), std::uint16_t(src.h));
    xcb_render_free_picture(c, bg);
    break;
  }

  xcb_xfixes_region_t clip = xcb_generate_id(c);
  xcb_xfixes_create_region(c, clip, 0, nullptr);
  auto windowRegion = [&](xcb_window_t w) {
    xcb_xfixes_region_t r = xcb_generate_id(c);
    xcb_xfixes_create_region_from_window(c, r, w, XCB_SHAPE_SK_BOUNDING);
    return r;
  };
  if (!s.compositorRunning) {
    // Where no window is, the screen shows the root itself: take it from there.
    xcb_rectangle_t screenRect{0, 0, x_->screen()->width_in_pixels, x_->screen()->height_in_pixels};
    xcb_xfixes_set_region(c, clip, 1, &screenRect);
    for (const auto& t : tops) {
      if (!t.viewable || t.inputOnly) continue;
      xcb_xfixes_region_t part = windowRegion(t.topLevel);
      xcb_xfixes_translate_region(c, part, std::int16_t(t.x + t.border), std::int16_t(t.y + t.border));
      xcb_xfixes_subtract_region(c, clip, part, clip);
      xcb_xfixes_destroy_region(c, part);
    }
    xcb_xfixes_set_picture_clip_region(c, dst, clip, std::int16_t(-src.x), std::int16_t(-src.y));
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, s.rootPicture, XCB_NONE, dst, std::int16_t(src.x),
                         std::int16_t(src.y), 0, 0, 0, 0, std::uint16_t(src.w), std::uint16_t(src.h));
  }

  const xcb_atom_t opacityAtom = x_->atom("_NET_WM_WINDOW_OPACITY");
  for (const auto& t : tops) {
    if (!t.viewable || t.inputOnly || excluded(t, s.exclusion)) continue;
    const int outerW = t.width + 2 * t.border, outerH = t.height + 2 * t.border;
    if (t.x >= src.x + src.w || t.y >= src.y + src.h || t.x + outerW <= src.x || t.y + outerH <= src.y) continue;
    auto fmt = s.visualFormats.find(t.visual);
    if (fmt == s.visualFormats.end()) continue;
    xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, t.topLevel, pixmap);
    xcb_render_picture_t pic = xcb_generate_id(c);
    std::uint32_t mode = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(c, pic, pixmap, fmt->second, XCB_RENDER_CP_SUBWINDOW_MODE, &mode);

    // Painted where the window's shape is and its contents are valid.
    xcb_xfixes_region_t part = windowRegion(t.topLevel);
    auto tr = s.tracked.find(t.topLevel);
    if (s.redirected) {
      if (tr == s.tracked.end())
        xcb_xfixes_set_region(c, part, 0, nullptr);  // unknown to us: treat as not yet painted
      else
        xcb_xfixes_subtract_region(c, part, tr->second.invalid, part);
    }
    xcb_xfixes_set_picture_clip_region(c, dst, part, std::int16_t(t.x + t.border - src.x),
                                       std::int16_t(t.y + t.border - src.y));
    xcb_xfixes_destroy_region(c, part);

    xcb_render_picture_t mask = XCB_NONE;
    if (s.compositorRunning) {
      auto o = x_->cardinals(t.client, opacityAtom, XCB_ATOM_CARDINAL);
      if (o.empty()) o = x_->cardinals(t.topLevel, opacityAtom, XCB_ATOM_CARDINAL);
      if (!o.empty() && o[0] != 0xffffffffu) {
        mask = xcb_generate_id(c);
        std::uint16_t a = std::uint16_t(o[0] >> 16);
        xcb_render_create_solid_fill(c, mask, xcb_render_color_t{0, 0, 0, a});
      }
    }
    const bool hasAlpha = t.depth == 32 || mask != XCB_NONE;
    xcb_render_composite(c, hasAlpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, pic, mask, dst, 0, 0, 0, 0,
                         std::int16_t(t.x - src.x), std::int16_t(t.y - src.y), std::uint16_t(outerW),
                         std::uint16_t(outerH));
    if (mask) xcb_render_free_picture(c, mask);
    xcb_render_free_picture(c, pic);
    xcb_free_pixmap(c, pixmap);
  }
  xcb_xfixes_destroy_region(c, clip);
  xcb_render_free_picture(c, dst);

  // Same size: straight into the caller's picture; otherwise through the scaler.
  const bool scaling = src.w != width || src.h != height;
  if (scaling && (s.unscaled.width != src.w || s.unscaled.height != src.h))
    s.unscaled = Bitmap::make(src.w, src.h, PixelLayout::BGRA, true);
  bool ok = scaling ? readPixels(s, target, src.w, src.h, s.unscaled, 0, 0)
                    : readPixels(s, target, src.w, src.h, into, ox, oy);
  xcb_free_pixmap(c, target);
  xcb_flush(c);
  if (!ok) return false;

  if (scaling) {
    s.sws = sws_getCachedContext(s.sws, src.w, src.h, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA,
                                 (width < src.w || height < src.h) ? SWS_AREA : SWS_BILINEAR, nullptr, nullptr,
                                 nullptr);
    if (!s.sws) return false;
    const std::uint8_t* srcData[1] = {s.unscaled.pixels.data()};
    int srcStride[1] = {int(s.unscaled.bytesPerRow)};
    std::uint8_t* dstData[1] = {into.row(oy) + std::size_t(ox) * 4};
    int dstStride[1] = {int(into.bytesPerRow)};
    sws_scale(s.sws, srcData, srcStride, 0, src.h, dstData, dstStride);
  }
  area[0] = src.x, area[1] = src.y, area[2] = src.w, area[3] = src.h;
  return true;
}

}  // namespace clipvane::platform::linux_impl
