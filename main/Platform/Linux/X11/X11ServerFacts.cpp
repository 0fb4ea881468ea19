// The window tracker's readings from the server: every top-level of a batch in a
// handful of round trips (attributes and properties, the search for the client
// inside frames level by level (findClients), the client's properties, the owners by
// X-Resource).
#include <xcb/res.h>

#include "Platform/Linux/X11/X11Facts.h"
#include "Platform/Linux/X11/X11WindowTracker.h"

namespace clipvane::platform::linux_impl {

namespace {

using PropertyReply = XcbReply<xcb_get_property_reply_t>;

// Filled by position in the ServerFacts constructor, so the two orders have to change together.
struct Atoms {
  xcb_atom_t wmState, pid, exclude, opacity, type, state, extents;
};

// One window inside a top-level being read.
struct Inner {
  xcb_window_t window = 0;
  X11WindowMarks marks;
  std::optional<std::int32_t> pid;  // its owner
  bool excluded = false;
};

struct Reading {
  X11TopLevel top;
  X11ClientSearch search;
  std::vector<Inner> inner;  // the top-level first
  bool ok = true;
};

class ServerFacts : public X11WindowFacts, X11TreeReplies {
 public:
  explicit ServerFacts(X11Connection& x)
      : x_(x), c_(x.get()),
        atoms_{x.atom("WM_STATE"), x.atom("_NET_WM_PID"), x.atom("_CLIPVANE_CAPTURE_EXCLUDE"),
               x.atom("_NET_WM_WINDOW_OPACITY"), x.atom("_NET_WM_WINDOW_TYPE"), x.atom("_NET_WM_STATE"),
               x.atom("_NET_FRAME_EXTENTS")},
        haveRes_(x.has(&xcb_res_id)) {}

  // The child array lies inside the reply, so it is copied out before the reply goes away. A
  // failed query gives an empty list.
  std::vector<xcb_window_t> rootChildren() override {
    auto tree = x_.reply<xcb_query_tree_reply_t>(xcb_query_tree(c_, x_.root()));
    if (!tree) return {};
    xcb_window_t* kids = xcb_query_tree_children(tree.p);
    return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.p));
  }

  // Sets this connection's whole event mask on the window, replacing any it had there. No reply is
  // waited for; if the window is gone, the error arrives as an event of type 0, which the tracker
  // ignores.
  void watch(xcb_window_t window) override {
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
  }

  // rs[i] belongs to windows[i] throughout, and the result keeps that length and order, since the
  // tracker pairs them by index. The passes build on each other: readClients needs the client that
  // findClients settled on, and readOwners needs the full list of inner windows.
  std::vector<std::optional<X11TopLevel>> read(const std::vector<xcb_window_t>& windows) override {
    std::vector<Reading> rs(windows.size());
    readTopLevels(windows, rs);
    findClients(rs);
    readClients(rs);
    readOwners(rs);
    std::vector<std::optional<X11TopLevel>> out;
    for (auto& r : rs) {
      if (!r.ok) {
        out.emplace_back();
        continue;
      }
      finish(r);
      out.emplace_back(std::move(r.top));
    }
    return out;
  }

 private:
  // The length counts 32-bit units: 1 fetches a single value, 0 fetches no data but still tells
  // whether the property exists, which is enough for WM_STATE and the exclude mark.
  xcb_get_property_cookie_t property(xcb_window_t w, xcb_atom_t a, std::uint32_t length = 1) {
    return xcb_get_property(c_, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, length);
  }

  void readTopLevels(const std::vector<xcb_window_t>& windows, std::vector<Reading>& rs) {
    const std::size_t n = windows.size();
    std::vector<xcb_get_window_attributes_cookie_t> attrs(n);
    std::vector<xcb_get_geometry_cookie_t> geoms(n);
    std::vector<xcb_get_property_cookie_t> states(n), pids(n), excl(n);
    for (std::size_t i = 0; i < n; ++i) {
      attrs[i] = xcb_get_window_attributes(c_, windows[i]);
      geoms[i] = xcb_get_geometry(c_, windows[i]);
      states[i] = property(windows[i], atoms_.wmState, 0);
      pids[i] = property(windows[i], atoms_.pid);
      excl[i] = property(windows[i], atoms_.exclude, 0);
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto a = x_.reply<xcb_get_window_attributes_reply_t>(attrs[i]);
      auto g = x_.reply<xcb_get_geometry_reply_t>(geoms[i]);
      PropertyReply s = x_.reply<xcb_get_property_reply_t>(states[i]);
      PropertyReply p = x_.reply<xcb_get_property_reply_t>(pids[i]);
      PropertyReply e = x_.reply<xcb_get_property_reply_t>(excl[i]);
      Reading& r = rs[i];
      X11TopLevel& t = r.top;
      t.topLevel = t.client = windows[i];
      if (!a || !g) {
        r.ok = false;  // destroyed meanwhile
        continue;
      }
      t.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
      t.overrideRedirect = a->override_redirect != 0;
      t.inputOnly = a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
      t.visual = a->visual;
      t.depth = g->depth;
      t.x = g->x;
      t.y = g->y;
      t.width = g->width;
      t.height = g->height;
      t.border = g->border_width;
      t.clientX = t.clientY = g->border_width;
      t.clientWidth = g->width;
      t.clientHeight = g->height;
      r.search = {windows[i], windowMarksOf(s.p, p.p), t.inputOnly};
      excluded_[windows[i]] = propertyPresent(e.p);
    }
  }

  // The windows inside each top-level and its client, by the rule both the tool and
  // the addon follow; every window read counts as part of the top-level.
  void findClients(std::vector<Reading>& rs) {
    std::vector<X11ClientSearch> searches;
    std::vector<Reading*> of;
    for (auto& r : rs) {
      if (!r.ok) continue;
      searches.push_back(r.search);
      of.push_back(&r);
    }
    std::vector<X11ClientFound> found = linux_impl::findClients(*this, searches);
    for (std::size_t k = 0; k < found.size(); ++k) {
      Reading& r = *of[k];
      r.top.client = found[k].client;
      r.top.hasClient = found[k].marked;
      r.top.managed = found[k].managed;
      for (const X11InsideWindow& in : found[k].inside)
        r.inner.push_back({in.window, in.marks, in.marks.pid, excluded_[in.window]});
    }
    excluded_.clear();
  }

  std::vector<std::vector<xcb_window_t>> children(const std::vector<xcb_window_t>& windows) override {
    std::vector<xcb_query_tree_cookie_t> trees;
    for (xcb_window_t w : windows) trees.push_back(xcb_query_tree(c_, w));
    std::vector<std::vector<xcb_window_t>> out;
    for (auto& cookie : trees) {
      auto tree = x_.reply<xcb_query_tree_reply_t>(cookie);
      if (!tree) {
        out.emplace_back();
        continue;
      }
      xcb_window_t* w = xcb_query_tree_children(tree.p);
      out.emplace_back(w, w + xcb_query_tree_children_length(tree.p));
    }
    return out;
  }

  // The exclusion mark comes with the others, in the same round trip.
  std::vector<X11WindowMarks> marks(const std::vector<xcb_window_t>& windows) override {
    std::vector<xcb_get_property_cookie_t> states, pids, excl;
    for (xcb_window_t w : windows) {
      states.push_back(property(w, atoms_.wmState, 0));
      pids.push_back(property(w, atoms_.pid));
      excl.push_back(property(w, atoms_.exclude, 0));
    }
    std::vector<X11WindowMarks> out;
    for (std::size_t k = 0; k < windows.size(); ++k) {
      PropertyReply s = x_.reply<xcb_get_property_reply_t>(states[k]);
      PropertyReply p = x_.reply<xcb_get_property_reply_t>(pids[k]);
      PropertyReply e = x_.reply<xcb_get_property_reply_t>(excl[k]);
      out.push_back(windowMarksOf(s.p, p.p));
      excluded_[windows[k]] = propertyPresent(e.p);
    }
    return out;
  }

  void readClients(std::vector<Reading>& rs) {
    struct Ask {
      // Windows that failed are left out of asks, so its positions may differ from those in rs.
      std::size_t i;
      xcb_get_property_cookie_t opacity, topOpacity, type, state, extents, wmClass;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t at;
    };
    std::vector<Ask> asks;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      if (!rs[i].ok) continue;
      xcb_window_t c = rs[i].top.client, t = rs[i].top.topLevel;
      asks.push_back({i, property(c, atoms_.opacity), property(t, atoms_.opacity), property(c, atoms_.type, 64),
                      property(c, atoms_.state, 64), property(c, atoms_.extents, 4),
                      xcb_get_property(c_, 0, c, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), xcb_get_geometry(c_, c),
                      xcb_translate_coordinates(c_, c, t, 0, 0)});
    }
    for (auto& a : asks) {
      X11TopLevel& t = rs[a.i].top;
      PropertyReply o = x_.reply<xcb_get_property_reply_t>(a.opacity);
      PropertyReply to = x_.reply<xcb_get_property_reply_t>(a.topOpacity);
      PropertyReply ty = x_.reply<xcb_get_property_reply_t>(a.type);
      PropertyReply st = x_.reply<xcb_get_property_reply_t>(a.state);
      PropertyReply ex = x_.reply<xcb_get_property_reply_t>(a.extents);
      PropertyReply cl = x_.reply<xcb_get_property_reply_t>(a.wmClass);
      auto g = x_.reply<xcb_get_geometry_reply_t>(a.geometry);
      auto at = x_.reply<xcb_translate_coordinates_reply_t>(a.at);
      auto ov = propertyValues32(o.p, XCB_ATOM_CARDINAL);
      if (ov.empty()) ov = propertyValues32(to.p, XCB_ATOM_CARDINAL);
      if (!ov.empty()) t.opacity = ov[0];
      t.types = propertyValues32(ty.p, XCB_ATOM_ATOM);
      t.states = propertyValues32(st.p, XCB_ATOM_ATOM);
      auto e = propertyValues32(ex.p, XCB_ATOM_CARDINAL);
      if (e.size() >= 4) t.extents = {e[0], e[1], e[2], e[3]};
      std::string wmClass = propertyText(cl.p);
      // WM_CLASS holds two strings, each closed by a nul. For xterm, nul, XTerm, nul, the first
      // nul is at 5, the text from 6 on is XTerm with its nul, and dropping that leaves XTerm.
      if (std::size_t nul = wmClass.find('\0'); nul != std::string::npos) {
        t.wmClass = wmClass.substr(nul + 1);
        if (!t.wmClass.empty() && t.wmClass.back() == '\0') t.wmClass.pop_back();
      }
      // The translated point counts from inside the top-level's border, so with a border of 2 a
      // client at 5, 24 gets the corner 7, 26. If either reply is missing, the defaults from
      // readTopLevels stay, so corner and size do not mix two windows.
      if (t.client != t.topLevel && g && at) {
        t.clientX = at->dst_x + t.border;  // translated from the outer corner
        t.clientY = at->dst_y + t.border;
        t.clientWidth = g->width;
        t.clientHeight = g->height;
      }
    }
  }

  // Owners: the measured process where _NET_WM_PID names none (windowOwner).
  void readOwners(std::vector<Reading>& rs) {
    std::vector<std::pair<Inner*, xcb_res_query_client_ids_cookie_t>> asks;
    for (auto& r : rs) {
      if (!r.ok || !haveRes_) continue;
      for (auto& in : r.inner) {
        if (in.pid) continue;
        xcb_res_client_id_spec_t spec{in.window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        asks.push_back({&in, xcb_res_query_client_ids(c_, 1, &spec)});
      }
    }
    for (auto& [in, cookie] : asks) {
      auto r = x_.reply<xcb_res_query_client_ids_reply_t>(cookie);
      in->pid = windowOwner(in->marks, pidOfClientIds(r.p));
    }
  }

  // One window without a pid is enough to clear ownersKnown, though the pids that were found are
  // still listed. With a frame of pid 500 and two windows of pid 812 inside, owners become 500 and
  // 812.
  static void finish(Reading& r) {
    X11TopLevel& t = r.top;
    t.ownersKnown = true;
    for (const auto& in : r.inner) {
      t.inside.push_back(in.window);
      if (in.excluded && (in.window == t.client || in.window == t.topLevel)) t.excludedByProperty = true;
      if (in.window == t.client) t.pid = in.pid;
      if (!in.pid) {
        t.ownersKnown = false;
      } else if (std::find(t.owners.begin(), t.owners.end(), *in.pid) == t.owners.end()) {
        t.owners.push_back(*in.pid);
      }
    }
  }

  X11Connection& x_;
  xcb_connection_t* c_;
  Atoms atoms_;
  bool haveRes_;
  std::map<xcb_window_t, bool> excluded_;  // _CLIPVANE_CAPTURE_EXCLUDE of the windows read
};

}  // namespace

std::unique_ptr<X11WindowFacts> makeServerWindowFacts(X11Connection& x) { return std::make_unique<ServerFacts>(x); }

// The window list matches what ServerFacts reads, WM_CLASS included: a property read there but
// missing here would keep its old value after a change.
X11TrackedAtoms trackedAtoms(X11Connection& x) {
  X11TrackedAtoms a;
  for (const char* name : {"WM_STATE", "_NET_WM_PID", "_CLIPVANE_CAPTURE_EXCLUDE", "_NET_WM_WINDOW_OPACITY",
                           "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_FRAME_EXTENTS"})
    a.window.push_back(x.atom(name));
  a.window.push_back(XCB_ATOM_WM_CLASS);
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID", "_NET_CLIENT_LIST_STACKING"})
    a.root.push_back(x.atom(name));
  a.root.push_back(XCB_ATOM_RESOURCE_MANAGER);
  return a;
}

}  // namespace clipvane::platform::linux_impl
