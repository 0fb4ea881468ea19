#include "Platform/Linux/X11/X11Connection.h"
#include "Platform/Linux/X11/X11Facts.h"

#include <poll.h>
#include <time.h>
#include <xcb/xcbext.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace clipvane::platform::linux_impl {

namespace {

xcb_extension_t* const kExtensions[] = {&xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_render_id, &xcb_shm_id,
                                        &xcb_res_id,       &xcb_randr_id,  &xcb_shape_id,  &xcb_input_id};

// The part of opening that may block on a server that does not answer: the
// connection set-up and the extension look-ups.
xcb_connection_t* connectAndLookUp(int* screenNumber) {
  xcb_connection_t* c = xcb_connect(nullptr, screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  for (xcb_extension_t* e : kExtensions) xcb_prefetch_extension_data(c, e);
  for (xcb_extension_t* e : kExtensions) xcb_get_extension_data(c, e);
  return c;
}

}  // namespace

double x11Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::optional<xcb_connection_t*> connectWithin(double timeout, int* screenNumber) {
  // xcb_connect has no time-out of its own: it runs on a thread of its own, and a
  // connection that comes too late is closed by that thread.
  struct Attempt {
    std::promise<xcb_connection_t*> result;
    std::atomic<bool> abandoned{false};
    int screenNumber = 0;
  };
  auto attempt = std::make_shared<Attempt>();
  std::future<xcb_connection_t*> result = attempt->result.get_future();
  std::thread([attempt] {
    // One attempt at a time: xcb_connect reads the authority file through libXau,
    // which keeps the file's name in a static buffer. An attempt abandoned on a server
    // that stopped answering keeps the gate; later attempts wait behind it and time
    // out like it, which is what a frozen server means anyway.
    static std::mutex gate;
    std::lock_guard<std::mutex> oneAtATime(gate);
    xcb_connection_t* c = connectAndLookUp(&attempt->screenNumber);
    if (attempt->abandoned.exchange(true)) {
      if (c) xcb_disconnect(c);
      return;
    }
    attempt->result.set_value(c);
  }).detach();
  if (result.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready &&
      !attempt->abandoned.exchange(true)) {
    return std::nullopt;  // the thread closes what it opens
  }
  xcb_connection_t* c = result.get();
  if (screenNumber) *screenNumber = attempt->screenNumber;
  return c;
}

std::shared_ptr<X11Connection> X11Connection::open(double timeout) {
  int screenNumber = 0;
  xcb_connection_t* c = connectWithin(timeout, &screenNumber).value_or(nullptr);
  if (!c) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::shared_ptr<X11Connection>(new X11Connection(c, it.data, screenNumber, timeout));
}

X11Connection::~X11Connection() { xcb_disconnect(c_); }

bool X11Connection::has(xcb_extension_t* extension) const {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c_, extension);
  return e && e->present;
}

std::uint8_t X11Connection::firstEvent(xcb_extension_t* extension) const {
  const xcb_query_extension_reply_t* e = xcb_get_extension_data(c_, extension);
  return e ? e->first_event : 0;
}

void* X11Connection::waitReply(unsigned int sequence) {
  if (broken()) {
    xcb_discard_reply(c_, sequence);
    return nullptr;
  }
  xcb_flush(c_);
  const double deadline = x11Now() + timeout_;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what the socket holds without blocking.
    if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
      free(error);  // an error reply: the caller sees no reply
      return reply;
    }
    const double left = deadline - x11Now();
    if (left <= 0) {
      stalled_ = true;
      xcb_discard_reply(c_, sequence);
      return nullptr;
    }
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, std::max(1, int(std::ceil(left * 1000))));
  }
}

XcbReply<xcb_generic_error_t> X11Connection::check(xcb_void_cookie_t cookie) {
  // After a round trip that came back, the answer to the earlier request is known
  // and xcb_request_check does not wait.
  if (!sync()) return XcbReply<xcb_generic_error_t>();
  return XcbReply<xcb_generic_error_t>(xcb_request_check(c_, cookie));
}

bool X11Connection::sync() {
  return bool(reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_)));
}

xcb_atom_t X11Connection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  auto r = reply<xcb_intern_atom_reply_t>(xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name));
  if (!r) return XCB_ATOM_NONE;  // not cached: a later call may succeed
  atoms_[name] = r->atom;
  return r->atom;
}

void X11Connection::preloadAtoms(const std::vector<const char*>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const char* n : names) cookies.push_back(xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(n)), n));
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto r = reply<xcb_intern_atom_reply_t>(cookies[i]);
    if (r) atoms_[names[i]] = r->atom;
  }
}

double X11Connection::scale() {
  return pointScaleOfResources(text(root(), XCB_ATOM_RESOURCE_MANAGER));
}

std::vector<X11Monitor> X11Connection::monitors() {
  std::vector<X11Monitor> out;
  if (broken()) return out;
  XcbReply<xcb_randr_get_monitors_reply_t> r;
  if (has(&xcb_randr_id)) r = reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c_, root(), 1));
  if (broken()) return out;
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
  for (const RandrMonitor& monitor : monitorsOfReply(*r.p)) {
    X11Monitor m;
    m.name = monitor.name;
    m.x = monitor.x;
    m.y = monitor.y;
    m.width = monitor.width;
    m.height = monitor.height;
    m.primary = monitor.primary;
    out.push_back(m);
    names.push_back(xcb_get_atom_name(c_, m.name));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto n = reply<xcb_get_atom_name_reply_t>(names[i]);
    if (n) out[i].nameText.assign(xcb_get_atom_name_name(n.p), std::size_t(xcb_get_atom_name_name_length(n.p)));
  }
  return out;
}

std::vector<std::uint32_t> propertyValues32(const xcb_get_property_reply_t* r, xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  if (!r || r->format != 32 || r->type != type) return out;
  auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
  out.assign(v, v + xcb_get_property_value_length(r) / 4);
  return out;
}

std::string propertyText(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r)),
                     std::size_t(xcb_get_property_value_length(r)));
}

std::vector<std::uint32_t> X11Connection::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  auto r = reply<xcb_get_property_reply_t>(xcb_get_property(c_, 0, window, property, type, 0, 1 << 16));
  return propertyValues32(r.p, type);
}

std::string X11Connection::text(xcb_window_t window, xcb_atom_t property) {
  auto r = reply<xcb_get_property_reply_t>(
      xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20));
  return propertyText(r.p);
}

bool X11Connection::compositingManagerRunning() {
  std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber_);
  auto r = reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(c_, atom(name.c_str())));
  return r && r->owner != XCB_WINDOW_NONE;
}

}  // namespace clipvane::platform::linux_impl
