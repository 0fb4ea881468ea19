// The X server's facts as the tool and the addon both read them, from replies as
// servers and desktops hand them over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Linux/X11/X11Facts.h"

namespace clipvane::platform::linux_impl {
namespace {

TEST(X11Facts, PointScaleFromTheResourceDatabase) {
  struct Case {
    const char* what;
    std::string resources;
    double scale;
  };
  const Case cases[] = {
      // As xrdb -merge leaves it on a desktop with doubled pixels.
      {"a desktop's database", "Xcursor.size:\t48\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0},
      {"the first naming line wins", "Xft.dpi:\t144\nXft.dpi:\t192\n", 1.5},
      {"the last line without a line end", "Xft.rgba:\trgb\nXft.dpi: 120", 1.25},
      {"fractional", "Xft.dpi:\t96.5\n", 96.5 / 96},
      {"no database", "", 1.0},
      {"no dpi line", "Xft.antialias:\t1\n", 1.0},
      {"a key that only ends in the name", "*Xft.dpi:\t192\nmy.Xft.dpi:\t192\n", 1.0},
      {"not a number", "Xft.dpi:\thigh\n", 1.0},
      {"empty value", "Xft.dpi:\n", 1.0},
      {"lowest plausible", "Xft.dpi:\t24\n", 0.25},
      {"below", "Xft.dpi:\t23.9\n", 1.0},
      {"zero", "Xft.dpi:\t0\n", 1.0},
      {"negative", "Xft.dpi:\t-96\n", 1.0},
      {"highest plausible", "Xft.dpi:\t960\n", 10.0},
      {"above", "Xft.dpi:\t961\n", 1.0},
      {"an implausible line, then none", "Xft.dpi:\t5000\nXft.hinting:\t1\n", 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(pointScaleOfResources(c.resources), c.scale) << c.what;
}

struct RecordedMonitor {
  xcb_atom_t name;
  bool primary;
  std::int16_t x, y;
  std::uint16_t width, height;
  std::vector<xcb_randr_output_t> outputs;
};

template <class T>
void append(std::vector<std::uint8_t>& bytes, const T* values, std::size_t count) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(values);
  bytes.insert(bytes.end(), raw, raw + count * sizeof(T));
}

// The reply's header in its place, with the length of what follows its first 32 bytes.
template <class Header>
void putHeader(std::vector<std::uint8_t>& bytes, Header header) {
  header.length = static_cast<std::uint32_t>((bytes.size() - 32) / 4);
  std::memcpy(bytes.data(), &header, sizeof header);
}

// A GetMonitors reply as the server puts it on the wire: the header, then each
// monitor followed by its outputs.
std::vector<std::uint8_t> monitorsReply(const std::vector<RecordedMonitor>& monitors) {
  xcb_randr_get_monitors_reply_t header{};
  header.response_type = 1;
  header.nMonitors = static_cast<std::uint32_t>(monitors.size());
  std::vector<std::uint8_t> bytes(sizeof header);
  for (const auto& m : monitors) {
    xcb_randr_monitor_info_t info{};
    info.name = m.name;
    info.primary = m.primary;
    info.automatic = 1;
    info.nOutput = static_cast<std::uint16_t>(m.outputs.size());
    info.x = m.x;
    info.y = m.y;
    info.width = m.width;
    info.height = m.height;
    append(bytes, &info, 1);
    append(bytes, m.outputs.data(), m.outputs.size());
    header.nOutputs += info.nOutput;
  }
  putHeader(bytes, header);
  return bytes;
}

TEST(X11Facts, MonitorsOfARandrReply) {
  struct Case {
    const char* what;
    std::vector<RecordedMonitor> monitors;
    std::vector<bool> primary;
  };
  const Case cases[] = {
      {"the server's primary", {{0x1c3, false, 0, 0, 1280, 1024, {0x42}}, {0x1c4, true, 1280, 0, 1920, 1080, {0x43, 0x44}}},
       {false, true}},
      {"no primary: the first", {{0x1c3, false, 0, 0, 1280, 1024, {0x42}}, {0x1c4, false, 1280, 0, 800, 600, {}}},
       {true, false}},
      {"one monitor without outputs (Xvfb)", {{0x1c3, true, 0, 0, 1024, 768, {}}}, {true}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = monitorsReply(c.monitors);
    const auto monitors =
        monitorsOfReply(*reinterpret_cast<const xcb_randr_get_monitors_reply_t*>(bytes.data()));
    ASSERT_EQ(monitors.size(), c.monitors.size()) << c.what;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const RecordedMonitor& m = c.monitors[i];
      EXPECT_EQ(monitors[i].name, m.name) << c.what;
      EXPECT_EQ(monitors[i].x, m.x) << c.what;
      EXPECT_EQ(monitors[i].y, m.y) << c.what;
      EXPECT_EQ(monitors[i].width, m.width) << c.what;
      EXPECT_EQ(monitors[i].height, m.height) << c.what;
      EXPECT_EQ(monitors[i].primary, c.primary[i]) << c.what << " " << i;
    }
  }
}

constexpr xcb_atom_t kWmState = 0x15f;  // interned atoms as a server hands them out

// A GetProperty reply: the header, then the value.
std::vector<std::uint8_t> propertyReply(xcb_atom_t type, std::uint8_t format, std::vector<std::uint32_t> values) {
  xcb_get_property_reply_t header{};
  header.response_type = 1;
  header.format = format;
  header.type = type;
  const std::size_t bytes = format == 8 ? values.size() : values.size() * 4;
  header.value_len = static_cast<std::uint32_t>(format == 8 ? bytes : values.size());
  header.length = static_cast<std::uint32_t>((bytes + 3) / 4);
  std::vector<std::uint8_t> out(sizeof header + header.length * 4);
  std::memcpy(out.data(), &header, sizeof header);
  if (format == 8) {
    for (std::size_t i = 0; i < values.size(); ++i) out[sizeof header + i] = static_cast<std::uint8_t>(values[i]);
  } else {
    if (bytes > 0) std::memcpy(out.data() + sizeof header, values.data(), bytes);
  }
  return out;
}

const xcb_get_property_reply_t* asProperty(const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const xcb_get_property_reply_t*>(bytes.data());
}

TEST(X11Facts, MarksOfAWindowFromItsProperties) {
  const auto none = propertyReply(XCB_ATOM_NONE, 0, {});
  const auto state = propertyReply(kWmState, 32, {1, 0});  // NormalState, no icon
  struct Case {
    const char* what;
    std::vector<std::uint8_t> wmState, pid;
    bool managed;
    std::optional<std::int32_t> marked;
  };
  const Case cases[] = {
      {"a managed client", state, propertyReply(XCB_ATOM_CARDINAL, 32, {4242}), true, 4242},
      {"an unmanaged one", none, propertyReply(XCB_ATOM_CARDINAL, 32, {4242}), false, 4242},
      {"neither (a frame)", none, none, false, std::nullopt},
      {"not read", {}, {}, false, std::nullopt},
      {"a pid of 0 names no process", state, propertyReply(XCB_ATOM_CARDINAL, 32, {0}), true, std::nullopt},
      {"nor one past the pids", none, propertyReply(XCB_ATOM_CARDINAL, 32, {0x80000000u}), false, std::nullopt},
      {"the highest one does", none, propertyReply(XCB_ATOM_CARDINAL, 32, {0x7fffffffu}), false, 0x7fffffff},
      {"a pid as text", none, propertyReply(XCB_ATOM_STRING, 8, {'4', '2'}), false, std::nullopt},
      {"a pid of format 16", none, propertyReply(XCB_ATOM_CARDINAL, 16, {4242}), false, std::nullopt},
      {"an empty pid", none, propertyReply(XCB_ATOM_CARDINAL, 32, {}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    const X11WindowMarks m = windowMarksOf(asProperty(c.wmState), asProperty(c.pid));
    EXPECT_EQ(m.wmState, c.managed) << c.what;
    EXPECT_EQ(m.pid, c.marked) << c.what;
  }
}

// A QueryClientIds reply: the header, then each id's spec, length and value.
std::vector<std::uint8_t> clientIdsReply(const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& ids) {
  xcb_res_query_client_ids_reply_t header{};
  header.response_type = 1;
  header.num_ids = static_cast<std::uint32_t>(ids.size());
  std::vector<std::uint8_t> out(sizeof header);
  for (const auto& [mask, values] : ids) {
    xcb_res_client_id_value_t id{};
    id.spec.client = 0x1400000;
    id.spec.mask = mask;
    id.length = static_cast<std::uint32_t>(values.size() * 4);
    append(out, &id, 1);
    append(out, values.data(), values.size());
  }
  putHeader(out, header);
  return out;
}

TEST(X11Facts, TheOwnerOfAWindow) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> claimed;  // _NET_WM_PID
    std::vector<std::uint8_t> measured;   // the server's answer, empty: none
    std::optional<std::int32_t> owner;
  };
  const std::uint32_t pid = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID, xid = XCB_RES_CLIENT_ID_MASK_CLIENT_XID;
  const Case cases[] = {
      {"measured", std::nullopt, clientIdsReply({{pid, {5151}}}), 5151},
      // A helper process may make a window for the host; the host names it its own.
      {"what the window says comes first", 4242, clientIdsReply({{pid, {5151}}}), 4242},
      {"the client's resource base comes first in the reply", std::nullopt,
       clientIdsReply({{xid, {0x1400000}}, {pid, {5151}}}), 5151},
      {"a remote client has no local process", std::nullopt, clientIdsReply({{xid, {0x1400000}}}), std::nullopt},
      {"no ids", std::nullopt, clientIdsReply({}), std::nullopt},
      {"a pid value cut short", std::nullopt, clientIdsReply({{pid, {}}}), std::nullopt},
      {"no answer", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto* reply =
        c.measured.empty() ? nullptr : reinterpret_cast<const xcb_res_query_client_ids_reply_t*>(c.measured.data());
    X11WindowMarks marks;
    marks.pid = c.claimed;
    EXPECT_EQ(windowOwner(marks, pidOfClientIds(reply)), c.owner) << c.what;
  }
}

// A desktop's window tree as recorded, answering level by level from the replies a
// server gave for it.
struct RecordedTree : X11TreeReplies {
  std::map<xcb_window_t, std::vector<xcb_window_t>> kids;  // bottom to top
  std::map<xcb_window_t, std::vector<std::uint8_t>> states, pids;
  std::vector<std::size_t> levels;  // windows asked about per children() call

  void window(xcb_window_t w, bool wmState, std::optional<std::uint32_t> pid, std::vector<xcb_window_t> children = {}) {
    states[w] = wmState ? propertyReply(kWmState, 32, {1, 0}) : propertyReply(XCB_ATOM_NONE, 0, {});
    pids[w] = pid ? propertyReply(XCB_ATOM_CARDINAL, 32, {*pid}) : propertyReply(XCB_ATOM_NONE, 0, {});
    kids[w] = std::move(children);
  }
  std::vector<std::vector<xcb_window_t>> children(const std::vector<xcb_window_t>& windows) override {
    levels.push_back(windows.size());
    std::vector<std::vector<xcb_window_t>> out;
    for (xcb_window_t w : windows) out.push_back(kids.count(w) ? kids[w] : std::vector<xcb_window_t>{});
    return out;
  }
  std::vector<X11WindowMarks> marks(const std::vector<xcb_window_t>& windows) override {
    std::vector<X11WindowMarks> out;
    for (xcb_window_t w : windows) out.push_back(windowMarksOf(asProperty(states[w]), asProperty(pids[w])));
    return out;
  }
  X11ClientSearch top(xcb_window_t w, bool inputOnly = false) { return {w, marks({w}).front(), inputOnly}; }
};

TEST(X11Facts, TheClientInsideATopLevel) {
  struct Case {
    const char* what;
    std::function<void(RecordedTree&)> desktop;  // the top-level is window 10
    bool inputOnly;
    xcb_window_t client;
    bool marked, managed;
    std::vector<xcb_window_t> inside;
  };
  const Case cases[] = {
      {"no window manager: the client's own window", [](RecordedTree& t) { t.window(10, false, 4242); }, false, 10,
       true, false, {10}},
      {"no window manager, and its subwindows", [](RecordedTree& t) {
         t.window(10, false, 4242, {11});
         t.window(11, false, std::nullopt);
       }, false, 10, true, false, {10, 11}},
      {"a window manager that does not reparent (Xwayland's under sway)",
       [](RecordedTree& t) { t.window(10, true, 4242, {11}); }, false, 10, true, true, {10}},
      {"a frame", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {20});
         t.window(20, true, 4242);
       }, false, 20, true, true, {10, 20}},
      {"frame, wrapper and border windows", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {11});
         t.window(11, false, std::nullopt, {12});
         t.window(12, false, std::nullopt, {20});
         t.window(20, true, 4242);
       }, false, 20, true, true, {10, 11, 12, 20}},
      {"a frame drawn by a helper client, with the helper's pid", [](RecordedTree& t) {
         t.window(10, false, 900, {20});
         t.window(20, true, 4242);
       }, false, 20, true, true, {10, 20}},
      {"reparented, WM_STATE not set yet", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {20});
         t.window(20, false, 4242);
       }, false, 20, true, false, {10, 20}},
      {"the same in a helper's frame: the nearest pid until WM_STATE comes", [](RecordedTree& t) {
         t.window(10, false, 900, {20});
         t.window(20, false, 4242);
       }, false, 10, true, false, {10, 20}},
      {"decorations beside the client, read as the frame's", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {11, 20});
         t.window(11, false, std::nullopt, {12});
         t.window(12, false, std::nullopt);
         t.window(20, true, 4242, {21});
       }, false, 20, true, true, {10, 11, 20, 12}},
      {"two clients in one frame (tabs): the topmost", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {20, 30});
         t.window(20, true, 4242);
         t.window(30, true, 4343);
       }, false, 30, true, true, {10, 20, 30}},
      {"WM_STATE further down beats a pid nearer", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {11, 12});
         t.window(11, false, 900);
         t.window(12, false, std::nullopt, {20});
         t.window(20, true, 4242);
       }, false, 20, true, true, {10, 11, 12, 20}},
      {"an empty frame", [](RecordedTree& t) { t.window(10, false, std::nullopt); }, false, 10, false, false, {10}},
      {"a frame gone meanwhile", [](RecordedTree&) {}, false, 10, false, false, {10}},
      {"a client deeper than the search", [](RecordedTree& t) {
         for (xcb_window_t w = 10; w < 14; ++w) t.window(w, false, std::nullopt, {w + 1});
         t.window(14, false, std::nullopt, {15});
         t.window(15, true, 4242);
       }, false, 10, false, false, {10, 11, 12, 13, 14}},
      {"an input-only window (Xwayland's drag bridge)", [](RecordedTree& t) {
         t.window(10, false, std::nullopt, {11});
         t.window(11, true, 4242);
       }, true, 10, false, false, {10}},
  };
  for (const Case& c : cases) {
    RecordedTree tree;
    c.desktop(tree);
    const auto found = findClients(tree, {tree.top(10, c.inputOnly)});
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].client, c.client) << c.what;
    EXPECT_EQ(found[0].marked, c.marked) << c.what;
    EXPECT_EQ(found[0].managed, c.managed) << c.what;
    std::vector<xcb_window_t> inside;
    for (const auto& in : found[0].inside) inside.push_back(in.window);
    EXPECT_EQ(inside, c.inside) << c.what;
  }
}

TEST(X11Facts, ClientsOfManyTopLevelsAreSearchedALevelAtATime) {
  RecordedTree tree;
  tree.window(10, false, std::nullopt, {11});  // frame, wrapper, client
  tree.window(11, false, std::nullopt, {12});
  tree.window(12, true, 4242);
  tree.window(30, false, std::nullopt, {31});  // a plain frame
  tree.window(31, true, 4343);
  tree.window(40, true, 4444);  // needs no search
  std::vector<xcb_window_t> many;
  for (xcb_window_t w = 100; w < 200; ++w) {
    many.push_back(w);
    tree.window(w, false, std::nullopt);
  }
  tree.window(50, false, std::nullopt, many);  // a frame holding a hundred windows
  const auto found = findClients(tree, {tree.top(10), tree.top(30), tree.top(40), tree.top(50)});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].client, 12u);
  EXPECT_EQ(found[1].client, 31u);
  EXPECT_EQ(found[2].client, 40u);
  EXPECT_EQ(found[3].client, 50u);
  EXPECT_EQ(found[3].inside.size(), kX11InsideLimit);
  // One request for each level of all of them: the top-levels 10, 30 and 50 (40 is a
  // client); then 11 only (31 is a client, 50 has no room left).
  EXPECT_EQ(tree.levels, (std::vector<std::size_t>{3, 1}));
}

}  // namespace
}  // namespace clipvane::platform::linux_impl
