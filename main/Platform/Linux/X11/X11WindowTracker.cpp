#include "Platform/Linux/X11/X11WindowTracker.h"

#include <algorithm>
#include <utility>

namespace clipvane::platform::linux_impl {

namespace {

bool contains(const std::vector<xcb_atom_t>& v, xcb_atom_t a) { return std::find(v.begin(), v.end(), a) != v.end(); }

// Geometry, mapping and override-redirect: once the tracker has seen a window's
// creation, events tell them in order; a reading would only race with them.
void keepStructure(X11TopLevel& into, const X11TopLevel& from) {
  into.x = from.x;
  into.y = from.y;
  into.width = from.width;
  into.height = from.height;
  into.border = from.border;
  into.viewable = from.viewable;
  into.overrideRedirect = from.overrideRedirect;
}

}  // namespace

X11WindowTracker::X11WindowTracker(X11WindowFacts& facts, xcb_window_t root, X11TrackedAtoms atoms)
    : facts_(facts), root_(root), atoms_(std::move(atoms)) {}

// rootChildren lists bottom to top, so putting each window on top of the last rebuilds the
// stacking. No facts are read here; the new entries are stale until windows() runs.
void X11WindowTracker::start() {
  for (xcb_window_t w : facts_.rootChildren()) add(w, true);
}

X11WindowTracker::Entry* X11WindowTracker::find(xcb_window_t window) {
  auto it = entries_.find(window);
  return it == entries_.end() ? nullptr : &it->second;
}

void X11WindowTracker::add(xcb_window_t window, bool onTop) {
  if (entries_.count(window)) return;
  // Watched before the first reading, so a property that changes in between still sends an event
  // and gets the window read again.
  facts_.watch(window);
  Entry e;
  e.facts.topLevel = e.facts.client = window;
  entries_[window] = e;
  if (onTop)
    order_.push_back(window);
  else
    order_.insert(order_.begin(), window);
  listStale_ = true;
}

void X11WindowTracker::remove(xcb_window_t window) {
  if (!entries_.erase(window)) return;
  order_.erase(std::remove(order_.begin(), order_.end(), window), order_.end());
  // Drops the links of windows inside this one, which would otherwise lead to an entry that is
  // gone.
  for (auto it = inner_.begin(); it != inner_.end();) it = it->second == window ? inner_.erase(it) : std::next(it);
  listStale_ = true;
}

// The window ends up directly over the sibling given in above: with A, B, C from the bottom,
// moving A above B gives B, A, C. A sibling not in the list puts the window on top.
void X11WindowTracker::restack(xcb_window_t window, std::optional<xcb_window_t> above) {
  auto it = std::find(order_.begin(), order_.end(), window);
  if (it == order_.end()) return;
  order_.erase(it);
  auto at = order_.begin();
  if (above) {
    auto sibling = std::find(order_.begin(), order_.end(), *above);
    at = sibling == order_.end() ? order_.end() : std::next(sibling);
  }
  order_.insert(at, window);
  listStale_ = true;
}

// A window was reparented away from the root: into a frame, most likely, whose
// owners now include its owner. Which frame is not always known yet (the window
// manager may have created it a moment ago), so every frame is read again: every
// top-level but a client a window manager took on (a frame drawn by a helper client
// carries that client's _NET_WM_PID, and is still a frame).
void X11WindowTracker::staleFrames() {
  for (auto& [w, e] : entries_)
    if (!e.facts.managed || e.facts.client != w) e.stale = true;
  listStale_ = true;
}

void X11WindowTracker::onProperty(xcb_window_t window, xcb_atom_t atom) {
  if (window == root_) {
    if (contains(atoms_.root, atom) && !contains(rootChanges_, atom)) rootChanges_.push_back(atom);
    return;
  }
  if (!contains(atoms_.window, atom)) return;
  if (Entry* e = find(window)) {
    e->stale = true;
  } else if (auto it = inner_.find(window); it != inner_.end()) {
    if (Entry* top = find(it->second)) top->stale = true;
  } else {
    // A window inside a frame that the tracker has not read yet: the frames are.
    staleFrames();
  }
  listStale_ = true;
}

void X11WindowTracker::onConfigure(const xcb_configure_notify_event_t& e) {
  Entry* entry = find(e.window);
  if (!entry) return;
  X11TopLevel& t = entry->facts;
  // A new size may move the client inside its frame.
  if (e.width != t.width || e.height != t.height) entry->stale = true;
  t.x = e.x;
  t.y = e.y;
  t.width = e.width;
  t.height = e.height;
  t.border = e.border_width;
  t.overrideRedirect = e.override_redirect != 0;
  restack(e.window, e.above_sibling == XCB_WINDOW_NONE ? std::nullopt : std::optional(e.above_sibling));
  listStale_ = true;
}

void X11WindowTracker::onCreate(const xcb_create_notify_event_t& e) {
  // A window already listed by start() may still have its CreateNotify pending; that event is
  // ignored here.
  if (e.parent != root_ || entries_.count(e.window)) return;
  add(e.window, true);
  X11TopLevel& t = entries_[e.window].facts;
  t.x = e.x;
  t.y = e.y;
  t.width = e.width;
  t.height = e.height;
  t.border = e.border_width;
  t.overrideRedirect = e.override_redirect != 0;
  // The event gave the geometry and a new window is unmapped, so events can be followed from here
  // and later readings do not overwrite them.
  structureKnown_.insert(e.window);
}

void X11WindowTracker::onReparent(const xcb_reparent_notify_event_t& e) {
  if (e.parent == root_) {
    add(e.window, true);
    return;  // its size is read with its facts
  }
  if (auto it = inner_.find(e.window); it != inner_.end()) {
    if (Entry* top = find(it->second)) top->stale = true;
  }
  // If the window returns to the root later, its geometry has to come from a reading again.
  structureKnown_.erase(e.window);
  remove(e.window);
  if (Entry* parent = find(e.parent))
    parent->stale = true;
  else
    staleFrames();
}

void X11WindowTracker::handle(const xcb_generic_event_t* event) {
  // The mask removes the bit that marks events sent by other clients, so they are handled like the
  // server's own.
  switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY:
      onCreate(*reinterpret_cast<const xcb_create_notify_event_t*>(event));
      return;
    case XCB_DESTROY_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      if (auto it = inner_.find(e->window); it != inner_.end()) {
        if (Entry* top = find(it->second)) top->stale = true;
        inner_.erase(it);
      }
      structureKnown_.erase(e->window);
      remove(e->window);
      return;
    }
    case XCB_REPARENT_NOTIFY:
      onReparent(*reinterpret_cast<const xcb_reparent_notify_event_t*>(event));
      return;
    case XCB_MAP_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      if (Entry* entry = find(e->window)) {
        entry->facts.viewable = true;
        entry->facts.overrideRedirect = e->override_redirect != 0;
        entry->stale = true;  // what the window manager set up before mapping counts
        listStale_ = true;
      } else if (auto it = inner_.find(e->window); it != inner_.end()) {
        if (Entry* top = find(it->second)) top->stale = true;
      }
      return;
    }
    case XCB_UNMAP_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
      if (Entry* entry = find(e->window)) {
        entry->facts.viewable = false;
        listStale_ = true;
      }
      return;
    }
    case XCB_CONFIGURE_NOTIFY:
      onConfigure(*reinterpret_cast<const xcb_configure_notify_event_t*>(event));
      return;
    case XCB_CIRCULATE_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_circulate_notify_event_t*>(event);
      if (!find(e->window)) return;
      // If the window is already last, restack removes it first, no longer finds that sibling and
      // puts it back at the end.
      if (e->place == XCB_PLACE_ON_TOP)
        restack(e->window, order_.empty() ? std::nullopt : std::optional(order_.back()));
      else
        restack(e->window, std::nullopt);
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      onProperty(e->window, e->atom);
      return;
    }
    default:
      return;
  }
}

const std::vector<X11TopLevel>& X11WindowTracker::windows() {
  // Reading may take a few rounds: what happened while one was read makes windows
  // stale again. Three are plenty on a desktop that is not being torn apart.
  for (int round = 0; round < 3; ++round) {
    // Applies what is already queued before reading, so those older events cannot overwrite newer
    // facts; the next round's call catches what arrived during the reading.
    if (pump_) pump_();
    std::vector<xcb_window_t> stale;
    for (xcb_window_t w : order_)
      if (entries_[w].stale) stale.push_back(w);
    if (stale.empty()) break;
    auto read = facts_.read(stale);
    for (std::size_t i = 0; i < stale.size(); ++i) {
      Entry* entry = find(stale[i]);
      if (!entry) continue;
      if (i >= read.size() || !read[i]) {
        // Gone (its DestroyNotify follows) or unreadable: listed as not known.
        entry->facts.ownersKnown = false;
        // The last facts stay in place, and clearing stale stops the window from being asked for
        // again until another event marks it.
        entry->stale = false;
        continue;
      }
      X11TopLevel fresh = std::move(*read[i]);
      // The check comes before the insert. A window from start() has width 0 in its entry; were it
      // already marked, that 0 would replace the 800 just read. From the second reading on, events
      // are the source.
      if (structureKnown_.count(stale[i])) keepStructure(fresh, entry->facts);
      structureKnown_.insert(stale[i]);
      // Old links go first, so a window that has left the frame does not keep pointing to it.
      for (auto it = inner_.begin(); it != inner_.end();)
        it = it->second == stale[i] ? inner_.erase(it) : std::next(it);
      for (xcb_window_t w : fresh.inside)
        if (w != stale[i]) inner_[w] = stale[i];
      entry->facts = std::move(fresh);
      entry->stale = false;
    }
    listStale_ = true;
  }
  // A later call may rewrite the list, so a caller holding the reference sees the new contents.
  // Windows still stale after three rounds are listed as they are and read on the next call.
  if (listStale_) {
    list_.clear();
    for (xcb_window_t w : order_) list_.push_back(entries_[w].facts);
    listStale_ = false;
  }
  return list_;
}

std::vector<xcb_atom_t> X11WindowTracker::rootChanges() { return std::exchange(rootChanges_, {}); }

std::shared_ptr<X11Desktop> X11Desktop::open() {
  auto x = X11Connection::open();
  if (!x) return nullptr;
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(x)));
}

X11Desktop::X11Desktop(std::shared_ptr<X11Connection> x) : x_(std::move(x)) {
  // The tracker keeps a reference to the facts, so they are created first, and declared first so
  // that they are destroyed after it.
  facts_ = makeServerWindowFacts(*x_);
  tracker_ = std::make_unique<X11WindowTracker>(*facts_, x_->root(), trackedAtoms(*x_));
  tracker_->setPump([this] { drain(); });
  // Selected before the children are listed: nothing created in between is missed.
  std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(x_->get(), x_->root(), XCB_CW_EVENT_MASK, &events);
  tracker_->start();
}

// Does not block. The tracker goes first, so the listener sees it up to date; the event is freed
// right after, so the listener must not keep the pointer.
void X11Desktop::drain() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(x_->get())) {
    tracker_->handle(e);
    if (listener_) listener_(e);
    free(e);
  }
}

}  // namespace clipvane::platform::linux_impl
