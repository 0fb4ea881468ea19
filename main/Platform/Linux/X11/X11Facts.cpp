#include "Platform/Linux/X11/X11Facts.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace clipvane::platform::linux_impl {

namespace {
constexpr std::string_view kDpiKey = "Xft.dpi:";
constexpr double kLowestDpi = 24, kHighestDpi = 960;
}  // namespace

double pointScaleOfResources(std::string_view resources) {
  std::size_t pos = 0;
  while (pos < resources.size()) {
    std::size_t end = resources.find('\n', pos);
    if (end == std::string_view::npos) end = resources.size();
    const std::string_view line = resources.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kDpiKey.size()) != kDpiKey) continue;
    const std::string value(line.substr(kDpiKey.size()));
    char* after = nullptr;
    const double dpi = std::strtod(value.c_str(), &after);
    if (after != value.c_str() && dpi >= kLowestDpi && dpi <= kHighestDpi) return dpi / 96.0;
  }
  return 1.0;
}

std::vector<RandrMonitor> monitorsOfReply(const xcb_randr_get_monitors_reply_t& reply) {
  std::vector<RandrMonitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(&reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    monitors.push_back(
        RandrMonitor{it.data->name, it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
  }
  if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](const RandrMonitor& m) { return m.primary; }))
    monitors.front().primary = true;
  return monitors;
}

X11WindowMarks windowMarksOf(const xcb_get_property_reply_t* wmState, const xcb_get_property_reply_t* pid) {
  X11WindowMarks marks;
  marks.wmState = wmState && wmState->type != XCB_ATOM_NONE;
  if (pid && pid->type == XCB_ATOM_CARDINAL && pid->format == 32 && xcb_get_property_value_length(pid) >= 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(pid), 4);
    if (value > 0 && value <= 0x7fffffffu) marks.pid = static_cast<std::int32_t>(value);
  }
  return marks;
}

std::optional<std::int32_t> pidOfClientIds(const xcb_res_query_client_ids_reply_t* reply) {
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
      std::uint32_t value = *xcb_res_client_id_value_value(it.data);
      if (value > 0 && value <= 0x7fffffffu) return static_cast<std::int32_t>(value);
    }
  }
  return std::nullopt;
}

namespace {

// How strongly a window is marked as a client.
int rank(const X11WindowMarks& m) { return m.wmState ? 2 : m.pid ? 1 : 0; }

struct Search {
  X11ClientFound found;
  int best = 0;       // rank of the client so far
  int bestDepth = 0;  // its level
  std::vector<xcb_window_t> level;  // windows whose children come next
};

void consider(Search& s, xcb_window_t window, const X11WindowMarks& marks, int depth) {
  const int r = rank(marks);
  // Nearer levels first; within a level QueryTree lists bottom to top, so a later
  // window of the same rank is above the earlier one.
  if (r > s.best || (r > 0 && r == s.best && depth == s.bestDepth)) {
    s.found.client = window;
    s.best = r;
    s.bestDepth = depth;
  }
}

}  // namespace

std::vector<X11ClientFound> findClients(X11TreeReplies& replies, const std::vector<X11ClientSearch>& tops) {
  std::vector<Search> searches(tops.size());
  for (std::size_t i = 0; i < tops.size(); ++i) {
    Search& s = searches[i];
    s.found.client = tops[i].topLevel;
    s.found.inside.push_back({tops[i].topLevel, tops[i].marks});
    consider(s, tops[i].topLevel, tops[i].marks, 0);
    if (!tops[i].inputOnly && !tops[i].marks.wmState) s.level.push_back(tops[i].topLevel);
  }
  for (int depth = 1; depth <= kX11ClientDepth; ++depth) {
    std::vector<xcb_window_t> parents;
    std::vector<std::size_t> parentOf;
    for (std::size_t i = 0; i < searches.size(); ++i) {
      // A top-level with no room for more windows is asked nothing more.
      if (searches[i].found.inside.size() >= kX11InsideLimit) searches[i].level.clear();
      for (xcb_window_t w : searches[i].level) {
        parents.push_back(w);
        parentOf.push_back(i);
      }
      searches[i].level.clear();
    }
    if (parents.empty()) break;
    const std::vector<std::vector<xcb_window_t>> kids = replies.children(parents);
    std::vector<xcb_window_t> asked;
    std::vector<std::size_t> askedOf;
    std::vector<std::size_t> room(searches.size());
    for (std::size_t i = 0; i < searches.size(); ++i) room[i] = kX11InsideLimit - searches[i].found.inside.size();
    for (std::size_t k = 0; k < parents.size() && k < kids.size(); ++k) {
      for (xcb_window_t w : kids[k]) {
        if (room[parentOf[k]] == 0) break;
        --room[parentOf[k]];
        asked.push_back(w);
        askedOf.push_back(parentOf[k]);
      }
    }
    if (asked.empty()) break;
    const std::vector<X11WindowMarks> marks = replies.marks(asked);
    for (std::size_t k = 0; k < asked.size(); ++k) {
      Search& s = searches[askedOf[k]];
      const X11WindowMarks m = k < marks.size() ? marks[k] : X11WindowMarks{};
      s.found.inside.push_back({asked[k], m});
      consider(s, asked[k], m, depth);
      if (!m.wmState) s.level.push_back(asked[k]);
    }
  }
  std::vector<X11ClientFound> out;
  out.reserve(searches.size());
  for (Search& s : searches) {
    s.found.marked = s.best > 0;
    s.found.managed = s.best == 2;
    out.push_back(std::move(s.found));
  }
  return out;
}

}  // namespace clipvane::platform::linux_impl
