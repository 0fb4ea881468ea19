// The window tracker against scripted event sequences: orders in which window
// managers and clients set windows up that a real server does not produce on demand.
// Whatever the order, a window's owners are read again before it is next listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "Platform/Linux/X11/X11WindowTracker.h"

using namespace clipvane::platform::linux_impl;

namespace {

constexpr xcb_window_t kRoot = 1;
constexpr xcb_atom_t kPid = 100, kState = 101, kBackground = 200;

// The server as the script has it now: which top-level holds which windows, and
// who owns each window.
struct FakeFacts : X11WindowFacts {
  std::vector<xcb_window_t> children;
  std::map<xcb_window_t, std::vector<xcb_window_t>> inside;  // top-level -> windows within
  std::map<xcb_window_t, std::int32_t> owner;                 // absent: unreadable
  std::set<xcb_window_t> gone;
  std::vector<xcb_window_t> watched;
  int reads = 0;

  std::vector<xcb_window_t> rootChildren() override { return children; }
  void watch(xcb_window_t w) override { watched.push_back(w); }
  std::vector<std::optional<X11TopLevel>> read(const std::vector<xcb_window_t>& windows) override {
    ++reads;
    std::vector<std::optional<X11TopLevel>> out;
    for (xcb_window_t w : windows) {
      if (gone.count(w)) {
        out.emplace_back();
        continue;
      }
      X11TopLevel t;
      t.topLevel = t.client = w;
      t.viewable = true;
      t.width = t.height = 10;
      t.ownersKnown = true;
      std::vector<xcb_window_t> all{w};
      for (xcb_window_t i : inside[w]) all.push_back(i);
      if (!inside[w].empty()) t.client = inside[w].front();
      for (xcb_window_t i : all) {
        t.inside.push_back(i);
        auto o = owner.find(i);
        if (o == owner.end()) t.ownersKnown = false;
        else t.owners.push_back(o->second);
      }
      if (owner.count(t.client)) t.pid = owner[t.client];
      out.emplace_back(t);
    }
    return out;
  }
};

template <class E>
void send(X11WindowTracker& t, E e) {
  t.handle(reinterpret_cast<const xcb_generic_event_t*>(&e));
}

xcb_create_notify_event_t created(xcb_window_t w) {
  xcb_create_notify_event_t e{};
  e.response_type = XCB_CREATE_NOTIFY;
  e.parent = kRoot;
  e.window = w;
  e.width = e.height = 10;
  return e;
}

xcb_reparent_notify_event_t reparented(xcb_window_t w, xcb_window_t parent) {
  xcb_reparent_notify_event_t e{};
  e.response_type = XCB_REPARENT_NOTIFY;
  e.window = w;
  e.parent = parent;
  return e;
}

xcb_map_notify_event_t mapped(xcb_window_t w) {
  xcb_map_notify_event_t e{};
  e.response_type = XCB_MAP_NOTIFY;
  e.window = e.event = w;
  return e;
}

xcb_property_notify_event_t property(xcb_window_t w, xcb_atom_t a) {
  xcb_property_notify_event_t e{};
  e.response_type = XCB_PROPERTY_NOTIFY;
  e.window = w;
  e.atom = a;
  return e;
}

xcb_configure_notify_event_t configured(xcb_window_t w, xcb_window_t above, int x, int width) {
  xcb_configure_notify_event_t e{};
  e.response_type = XCB_CONFIGURE_NOTIFY;
  e.window = w;
  e.above_sibling = above;
  e.x = std::int16_t(x);
  e.width = std::uint16_t(width);
  e.height = 10;
  return e;
}

const X11TopLevel* find(X11WindowTracker& t, xcb_window_t w) {
  for (const auto& top : t.windows())
    if (top.topLevel == w) return &top;
  return nullptr;
}

std::vector<xcb_window_t> order(X11WindowTracker& t) {
  std::vector<xcb_window_t> out;
  for (const auto& top : t.windows()) out.push_back(top.topLevel);
  return out;
}

struct Tracker : ::testing::Test {
  FakeFacts facts;
  X11WindowTracker tracker{facts, kRoot, X11TrackedAtoms{{kPid, kState}, {kBackground}}};
};

}  // namespace

TEST_F(Tracker, AClientReparentedIntoAFrameReadBeforeItIsOwnsTheFrame) {
  // The window manager's frame is created, mapped and read while still empty; the
  // client is reparented into it only afterwards.
  facts.owner[10] = 900;  // the window manager
  facts.owner[20] = 4242;
  send(tracker, created(10));
  send(tracker, created(20));
  send(tracker, mapped(10));
  ASSERT_NE(find(tracker, 10), nullptr);
  EXPECT_EQ(find(tracker, 10)->owners, (std::vector<std::int32_t>{900}));
  facts.inside[10] = {20};
  send(tracker, reparented(20, 10));
  const X11TopLevel* frame = find(tracker, 10);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->owners, (std::vector<std::int32_t>{900, 4242}));
  EXPECT_EQ(frame->client, 20u);
  EXPECT_EQ(find(tracker, 20), nullptr);  // no longer a top-level

  // The client's owner changes later (its _NET_WM_PID set after mapping): the frame
  // is read again, through the client it holds.
  facts.owner[20] = 5151;
  send(tracker, property(20, kPid));
  EXPECT_EQ(find(tracker, 10)->pid, 5151);
}

TEST_F(Tracker, AReparentIntoAFrameNotYetKnownMakesEveryFrameStale) {
  facts.owner[10] = 900;
  facts.owner[20] = 4242;
  send(tracker, created(10));
  send(tracker, created(20));
  tracker.windows();
  const int before = facts.reads;
  // Reparented into a window the tracker never saw as a top-level (a frame's inner
  // window): frames are read again, clients that carry their own owner are not.
  facts.inside[10] = {30, 20};
  facts.owner[30] = 900;
  send(tracker, reparented(20, 30));
  const auto& owners = find(tracker, 10)->owners;
  EXPECT_NE(std::find(owners.begin(), owners.end(), 4242), owners.end());
  EXPECT_GT(facts.reads, before);
}

TEST_F(Tracker, OwnersAreReadBeforeAWindowIsFirstListedAndUnreadableOnesAreNotKnown) {
  facts.children = {10};
  facts.owner[10] = 1;
  tracker.start();
  // Created, its property set, mapped, all before anyone asks: one reading, at the ask.
  send(tracker, created(11));
  send(tracker, property(11, kPid));
  send(tracker, mapped(11));
  facts.owner[11] = 77;
  EXPECT_EQ(facts.reads, 0);
  const X11TopLevel* w = find(tracker, 11);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->ownersKnown);
  EXPECT_EQ(w->pid, 77);
  EXPECT_EQ(facts.reads, 1);
  EXPECT_EQ(facts.watched, (std::vector<xcb_window_t>{10, 11}));

  // A property of no interest reads nothing; a window without readable owner is
  // listed as not known; one that is gone when read too.
  send(tracker, property(11, 999));
  send(tracker, created(12));
  send(tracker, created(13));
  facts.gone.insert(13);
  EXPECT_FALSE(find(tracker, 12)->ownersKnown);
  EXPECT_FALSE(find(tracker, 13)->ownersKnown);
  EXPECT_EQ(facts.reads, 2);
}

TEST_F(Tracker, StackingAndGeometryFollowTheEvents) {
  facts.children = {10, 11, 12};
  for (xcb_window_t w : facts.children) facts.owner[w] = 1;
  tracker.start();
  EXPECT_EQ(order(tracker), (std::vector<xcb_window_t>{10, 11, 12}));
  send(tracker, configured(10, 12, 40, 10));  // raised above 12, moved
  EXPECT_EQ(order(tracker), (std::vector<xcb_window_t>{11, 12, 10}));
  EXPECT_EQ(find(tracker, 10)->x, 40);
  send(tracker, configured(12, XCB_WINDOW_NONE, 0, 10));  // lowered to the bottom
  EXPECT_EQ(order(tracker), (std::vector<xcb_window_t>{12, 11, 10}));
  xcb_circulate_notify_event_t up{};
  up.response_type = XCB_CIRCULATE_NOTIFY;
  up.window = 12;
  up.place = XCB_PLACE_ON_TOP;
  send(tracker, up);
  EXPECT_EQ(order(tracker), (std::vector<xcb_window_t>{11, 10, 12}));
  xcb_destroy_notify_event_t gone{};
  gone.response_type = XCB_DESTROY_NOTIFY;
  gone.window = 10;
  send(tracker, gone);
  EXPECT_EQ(order(tracker), (std::vector<xcb_window_t>{11, 12}));

  // A move needs no reading; a new size does (the client may sit elsewhere in it).
  const int before = facts.reads;
  send(tracker, configured(11, XCB_WINDOW_NONE, 5, 10));
  tracker.windows();
  EXPECT_EQ(facts.reads, before);
  send(tracker, configured(11, XCB_WINDOW_NONE, 5, 30));
  tracker.windows();
  EXPECT_EQ(facts.reads, before + 1);
  EXPECT_EQ(find(tracker, 11)->width, 30);

  send(tracker, property(kRoot, kBackground));
  send(tracker, property(kRoot, kPid));  // not a root property it follows
  EXPECT_EQ(tracker.rootChanges(), (std::vector<xcb_atom_t>{kBackground}));
  EXPECT_TRUE(tracker.rootChanges().empty());
}
