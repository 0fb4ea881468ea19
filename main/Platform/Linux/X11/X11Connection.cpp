#include "Platform/Linux/X11/X11Connection.h"

#include <xcb/randr.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace clipvane::platform::linux_impl {

std::shared_ptr<X11Connection> X11Connection::open() {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::shared_ptr<X11Connection>(new X11Connection(c, it.data, screenNumber));
}

X11Connection::~X11Connection() { xcb_disconnect(c_); }

xcb_atom_t X11Connection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  XcbReply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  atoms_[name] = a;
  return a;
}

void X11Connection::preloadAtoms(const std::vector<const char*>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const char* n : names) cookies.push_back(xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(n)), n));
  for (std::size_t i = 0; i < names.size(); ++i) {
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
    atoms_[names[i]] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }
}

double X11Connection::scale() {
  std::string db = text(root(), XCB_ATOM_RESOURCE_MANAGER);
  std::size_t pos = 0;
  while (pos < db.size()) {
    std::size_t end = db.find('\n', pos);
    if (end == std::string::npos) end = db.size();
    std::string line = db.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    const char* v = line.c_str() + 8;
    while (*v == ' ' || *v == '\t') ++v;
    char* after = nullptr;
    double dpi = std::strtod(v, &after);
    if (after != v && dpi > 0 && dpi < 96 * 16) return dpi / 96.0;
  }
  return 1.0;
}

std::vector<X11Monitor> X11Connection::monitors() {
  std::vector<X11Monitor> out;
  XcbReply<xcb_randr_get_monitors_reply_t> r(
      xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root(), 1), nullptr));
  if (!r) {
    // No RandR 1.5: the whole screen is one display, named after the screen.
    X11Monitor m;
    m.name = atom("default");
    m.nameText = "default";
    m.width = screen_->width_in_pixels;
    m.height = screen_->height_in_pixels;
    m.primary = true;
    out.push_back(m);
    return out;
  }
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.p); it.rem; xcb_randr_monitor_info_next(&it)) {
    X11Monitor m;
    m.name = it.data->name;
    m.x = it.data->x;
    m.y = it.data->y;
    m.width = it.data->width;
    m.height = it.data->height;
    m.primary = it.data->primary != 0;
    out.push_back(m);
    names.push_back(xcb_get_atom_name(c_, m.name));
  }
  // Without a primary output the first monitor is the primary one, as toolkits take it.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const X11Monitor& m) { return m.primary; }))
    out[0].primary = true;
  for (std::size_t i = 0; i < out.size(); ++i) {
    XcbReply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(c_, names[i], nullptr));
    if (n) out[i].nameText.assign(xcb_get_atom_name_name(n.p), std::size_t(xcb_get_atom_name_name_length(n.p)));
  }
  return out;
}

std::vector<std::uint32_t> X11Connection::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  XcbReply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, type, 0, 1 << 16), nullptr));
  if (!r || r->format != 32 || r->type != type) return out;
  auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(r.p));
  out.assign(v, v + xcb_get_property_value_length(r.p) / 4);
  return out;
}

std::vector<xcb_atom_t> X11Connection::atoms(xcb_window_t window, xcb_atom_t property) {
  return cardinals(window, property, XCB_ATOM_ATOM);
}

bool X11Connection::hasProperty(xcb_window_t window, xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return false;
  XcbReply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  return r && r->type != XCB_ATOM_NONE;
}

std::string X11Connection::text(xcb_window_t window, xcb_atom_t property) {
  XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                     std::size_t(xcb_get_property_value_length(r.p)));
}

bool X11Connection::compositingManagerRunning() {
  std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber_);
  XcbReply<xcb_get_selection_owner_reply_t> r(
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom(name.c_str())), nullptr));
  return r && r->owner != XCB_WINDOW_NONE;
}

std::optional<std::vector<xcb_window_t>> X11Connection::clientStacking() {
  XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root(), atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32) return std::nullopt;
  auto* v = static_cast<xcb_window_t*>(xcb_get_property_value(r.p));
  return std::vector<xcb_window_t>(v, v + xcb_get_property_value_length(r.p) / 4);
}

std::vector<X11TopLevel> X11Connection::topLevels() {
  std::vector<X11TopLevel> out;
  XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root()), nullptr));
  if (!tree) return out;
  const xcb_atom_t wmState = atom("WM_STATE"), netPid = atom("_NET_WM_PID"),
                   exclude = atom("_CLIPVANE_CAPTURE_EXCLUDE");
  xcb_window_t* children = xcb_query_tree_children(tree.p);
  int n = xcb_query_tree_children_length(tree.p);

  std::vector<xcb_get_window_attributes_cookie_t> attrs(n);
  std::vector<xcb_get_geometry_cookie_t> geoms(n);
  std::vector<xcb_get_property_cookie_t> states(n);
  for (int i = 0; i < n; ++i) {
    attrs[i] = xcb_get_window_attributes(c_, children[i]);
    geoms[i] = xcb_get_geometry(c_, children[i]);
    states[i] = xcb_get_property(c_, 0, children[i], wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  }
  for (int i = 0; i < n; ++i) {
    X11TopLevel t;
    t.topLevel = t.client = children[i];
    XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c_, attrs[i], nullptr));
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, geoms[i], nullptr));
    XcbReply<xcb_get_property_reply_t> s(xcb_get_property_reply(c_, states[i], nullptr));
    if (!a || !g) continue;  // destroyed meanwhile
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
    t.hasClient = s && s->type != XCB_ATOM_NONE;
    out.push_back(t);
  }
  // A frame holds its client somewhere below it: search breadth-first, a few levels.
  for (auto& t : out) {
    if (t.hasClient || t.inputOnly) continue;
    std::deque<std::pair<xcb_window_t, int>> queue{{t.topLevel, 0}};
    while (!queue.empty() && !t.hasClient) {
      auto [w, depth] = queue.front();
      queue.pop_front();
      if (depth >= 3) continue;
      XcbReply<xcb_query_tree_reply_t> sub(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!sub) continue;
      xcb_window_t* kids = xcb_query_tree_children(sub.p);
      int k = xcb_query_tree_children_length(sub.p);
      for (int j = 0; j < k && !t.hasClient; ++j) {
        if (hasProperty(kids[j], wmState)) {
          t.client = kids[j];
          t.hasClient = true;
        } else {
          queue.push_back({kids[j], depth + 1});
        }
      }
    }
  }
  // Owners: _NET_WM_PID, else the X-Resource extension's idea of the client's process.
  std::vector<xcb_get_property_cookie_t> pids(out.size());
  std::vector<xcb_get_property_cookie_t> excl(out.size()), exclTop(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    pids[i] = xcb_get_property(c_, 0, out[i].client, netPid, XCB_ATOM_CARDINAL, 0, 1);
    excl[i] = xcb_get_property(c_, 0, out[i].client, exclude, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    exclTop[i] = xcb_get_property(c_, 0, out[i].topLevel, exclude, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
  }
  if (!resChecked_) {
    resChecked_ = true;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
    haveRes_ = ext && ext->present;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    XcbReply<xcb_get_property_reply_t> p(xcb_get_property_reply(c_, pids[i], nullptr));
    XcbReply<xcb_get_property_reply_t> e(xcb_get_property_reply(c_, excl[i], nullptr));
    XcbReply<xcb_get_property_reply_t> et(xcb_get_property_reply(c_, exclTop[i], nullptr));
    if (p && p->type == XCB_ATOM_CARDINAL && p->format == 32 && xcb_get_property_value_length(p.p) >= 4)
      out[i].pid = std::int32_t(*static_cast<std::uint32_t*>(xcb_get_property_value(p.p)));
    if (p && p->type != XCB_ATOM_NONE) out[i].hasClient = true;
    out[i].excludedByProperty = (e && e->type != XCB_ATOM_NONE) || (et && et->type != XCB_ATOM_NONE);
  }
  if (haveRes_) {
    std::vector<std::pair<std::size_t, xcb_res_query_client_ids_cookie_t>> asks;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].pid) continue;
      xcb_res_client_id_spec_t spec{out[i].client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      asks.push_back({i, xcb_res_query_client_ids(c_, 1, &spec)});
    }
    for (auto& [i, cookie] : asks) {
      XcbReply<xcb_res_query_client_ids_reply_t> r(xcb_res_query_client_ids_reply(c_, cookie, nullptr));
      if (!r) continue;
      for (auto it = xcb_res_query_client_ids_ids_iterator(r.p); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
          out[i].pid = std::int32_t(*xcb_res_client_id_value_value(it.data));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace clipvane::platform::linux_impl
