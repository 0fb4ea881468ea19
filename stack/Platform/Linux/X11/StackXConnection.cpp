#include "stack/Platform/Linux/X11/StackXConnection.h"
#include "Platform/Linux/X11/X11Facts.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace clipvane::stack::linux_impl {
namespace {

[[noreturn]] void fail(StackXErrorCode code, std::string description) {
  throw platform::PlatformError(xError(code, std::move(description)));
}

}  // namespace

// One selection conversion: its state machine and the private requestor window it
// reads through.
struct StackXConnection::Conversion {
  std::shared_ptr<SelectionConversion> machine;
  xcb_window_t window = 0;
  xcb_atom_t selection = 0;
  std::uint64_t listener = 0;
};

namespace {

// The conversion's requests on the connection, for its own window.
class ConnectionSelectionWire final : public SelectionWire {
 public:
  ConnectionSelectionWire(std::weak_ptr<StackXConnection> x, std::uint64_t id, xcb_window_t window,
                          xcb_atom_t selection, xcb_atom_t target, std::function<void(std::uint64_t)> closed)
      : x_(std::move(x)), id_(id), window_(window), selection_(selection), target_(target),
        closed_(std::move(closed)) {}

  void requestConversion() override {
    auto x = x_.lock();
    if (!x) return;
    xcb_convert_selection(x->get(), window_, selection_, target_, x->atoms().transferProperty, XCB_CURRENT_TIME);
    x->flush();
  }

  void readTransfer(std::uint64_t units, std::function<void(std::optional<TransferValue>)> done) override {
    auto x = x_.lock();
    if (!x) return;
    const auto cookie = xcb_get_property(x->get(), 1, window_, x->atoms().transferProperty,
                                         XCB_GET_PROPERTY_TYPE_ANY, 0, static_cast<std::uint32_t>(units));
    x->onReply<xcb_get_property_reply_t>(
        cookie.sequence, [done = std::move(done)](xcb_get_property_reply_t* reply, xcb_generic_error_t*) {
          if (!reply) return done(std::nullopt);
          const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
          TransferValue transfer;
          transfer.type = reply->type;
          transfer.format = reply->format;
          transfer.bytesAfter = reply->bytes_after;
          transfer.bytes.assign(value, value + xcb_get_property_value_length(reply));
          done(std::move(transfer));
        });
  }

  std::uint32_t incrType() const override {
    auto x = x_.lock();
    return x ? x->atoms().INCR : 0;
  }

  void close() override {
    if (closed_) std::exchange(closed_, nullptr)(id_);
  }

 private:
  std::weak_ptr<StackXConnection> x_;
  std::uint64_t id_;
  xcb_window_t window_;
  xcb_atom_t selection_, target_;
  std::function<void(std::uint64_t)> closed_;
};

}  // namespace

std::shared_ptr<StackXConnection> StackXConnection::open(const char* display,
                                                         std::shared_ptr<platform::SerialQueue> mainQueue) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    fail(kConnectionBroken, "无法连接 X 显示服务器");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(c);
    fail(kConnectionBroken, "X 显示服务器没有这块屏幕");
  }
  std::shared_ptr<StackXConnection> x(new StackXConnection(c, screens.data, std::move(mainQueue)));

  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!fixes || !fixes->present) fail(kRequestFailed, "X 显示服务器缺少 XFIXES 扩展");
  x->xfixesEvent_ = fixes->first_event;
  XcbReply<xcb_xfixes_query_version_reply_t> fixesVersion(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
                                     nullptr));
  if (!fixesVersion) fail(kRequestFailed, "X 显示服务器的 XFIXES 扩展不可用");
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    XcbReply<xcb_randr_query_version_reply_t> randrVersion(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (randrVersion) x->randrEvent_ = randr->first_event;
  }
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  x->measuresClients_ = res && res->present;

  static const char* const kNames[] = {
      "XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop",
      "XdndFinished", "XdndTypeList", "XdndProxy", "XdndActionCopy", "XdndActionPrivate", "XdndActionDirectSave",
      "XdndDirectSave0", "TARGETS", "INCR", "ATOM", "UTF8_STRING", "STRING", "WM_STATE", "WM_CLASS",
      "text/uri-list", "text/plain", "application/octet-stream", "_CLIPVANE_CAPTURE_EXCLUDE",
      "_VANTRIX_STACK_TRANSFER", "_NET_WM_PID"};
  constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];
  static_assert(kCount * sizeof(xcb_atom_t) == sizeof(StackAtoms));
  xcb_intern_atom_cookie_t cookies[kCount];
  for (std::size_t i = 0; i < kCount; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i]);
  }
  xcb_atom_t* slots = reinterpret_cast<xcb_atom_t*>(&x->atoms_);
  for (std::size_t i = 0; i < kCount; ++i) {
    XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!atom) fail(kRequestFailed, "X 显示服务器未能登记原子");
    slots[i] = atom->atom;
  }

  for (auto depths = xcb_screen_allowed_depths_iterator(x->screen_); depths.rem > 0 && !x->argbVisual_;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
        x->argbVisual_ = visuals.data->visual_id;
        break;
      }
    }
  }
  return x;
}

StackXConnection::StackXConnection(xcb_connection_t* c, xcb_screen_t* screen,
                                   std::shared_ptr<platform::SerialQueue> mainQueue)
    : c_(c), screen_(screen), mainQueue_(std::move(mainQueue)) {}

// Closing the connection also makes the server destroy the windows made on it. Reply and
// conversion handlers still waiting are dropped without being called.
StackXConnection::~StackXConnection() { xcb_disconnect(c_); }

xcb_atom_t StackXConnection::intern(std::string_view name) {
  XcbReply<xcb_intern_atom_reply_t> atom(
      waitForReply(xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()).sequence, 2.0));
  return atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string StackXConnection::atomName(xcb_atom_t atom) {
  XcbReply<xcb_get_atom_name_reply_t> reply(waitForReply(xcb_get_atom_name(c_, atom).sequence, 2.0));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

std::uint64_t StackXConnection::addListener(Listener listener) {
  // Listeners and conversions draw ids from the same counter, so an id never stands for both.
  const std::uint64_t id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void StackXConnection::removeListener(std::uint64_t id) { listeners_.erase(id); }

void StackXConnection::onReply(unsigned int sequence, ReplyHandler handler) {
  // Widen the 32-bit sequence number relative to the last one seen, so that the map
  // keeps the order in which the server answers across the wrap.
  std::uint64_t wide = (lastSequence_ & ~std::uint64_t{0xffffffff}) | sequence;
  // With lastSequence_ at 0xfffffff0, a new sequence of 5 first widens to 5, more than half the
  // range behind, and so becomes 0x100000005, which sorts after it.
  if (wide + 0x80000000ULL < lastSequence_) wide += 0x100000000ULL;
  lastSequence_ = std::max(lastSequence_, wide);
  if (broken_) {
    // Queued rather than called here, so the caller's own code finishes before its handler runs.
    mainQueue_->async([handler = std::move(handler)] { handler(nullptr, nullptr); });
    return;
  }
  replies_.emplace(wide, std::move(handler));
  // A request left in XCB's output buffer would never be answered.
  xcb_flush(c_);
}

void* StackXConnection::waitForReply(unsigned int sequence, double seconds) {
  // Null means an X error, a timeout or a broken connection, without telling which. Any other
  // result belongs to the caller, who must free it.
  if (broken_) return nullptr;
  xcb_flush(c_);
  // Waiting reads whatever the server sends into the connection's queues, where the
  // descriptor no longer shows it: those events are handled right after this call.
  if (!dispatching_) {
    std::weak_ptr<StackXConnection> weak = weak_from_this();
    mainQueue_->async([weak] {
      if (auto self = weak.lock()) self->processEvents();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Also returns nonzero, with both pointers null, once the connection has failed, so a lost
    // server ends the wait before the deadline.
    if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The reply may still come; it is read and thrown away then.
      xcb_discard_reply(c_, sequence);
      return nullptr;
    }
    // Any incoming data wakes the poll, not just this reply, so the loop recomputes the time left.
    // The extra millisecond makes up for truncation: 249.7 ms left counts as 249 and polls for
    // 250.
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
  }
}

// The returned item is the caller's means of cancelling the work before it runs.
std::shared_ptr<platform::WorkItem> StackXConnection::after(double seconds, std::function<void()> work) {
  auto item = std::make_shared<platform::WorkItem>(std::move(work));
  mainQueue_->asyncAfter(seconds, item);
  return item;
}

void StackXConnection::dispatch(const xcb_generic_event_t& event) {
  // A snapshot of the ids: listeners may come and go while the event is handed on.
  std::vector<std::uint64_t> ids;
  ids.reserve(listeners_.size());
  for (const auto& [id, listener] : listeners_) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = listeners_.find(id);
    // A listener removed by an earlier one during this event is skipped; one added during it first
    // hears the next event.
    if (it == listeners_.end()) continue;
    Listener listener = it->second;  // the listener may remove itself while running
    listener(event);
  }
}

void StackXConnection::deliverReplies(std::optional<std::uint32_t> upTo) {
  while (!replies_.empty()) {
    auto first = replies_.begin();
    // The signed difference keeps the comparison right across the 32-bit wrap: sequence 0xfffffff0
    // against an event at 5 gives -21 and is delivered, while 7 gives 2 and waits.
    if (upTo && static_cast<std::int32_t>(static_cast<std::uint32_t>(first->first) - *upTo) > 0) return;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // The server answers in request order, so if the oldest request has no answer yet, the later
    // ones need not be tried.
    if (!xcb_poll_for_reply(c_, static_cast<unsigned int>(first->first), &reply, &error)) return;
    ReplyHandler handler = std::move(first->second);
    // The entry goes before the handler runs, since the handler may add to replies_ or start a
    // wait of its own.
    replies_.erase(first);
    handler(reply, error);
    // The reply is only lent to the handler, which must copy whatever it wants to keep.
    std::free(reply);
    std::free(error);
  }
}

// Returns false once the connection is broken. A nested call from a handler returns true at once
// and leaves the work to the outer loop.
bool StackXConnection::processEvents() {
  if (broken_) return false;
  // Handlers may send requests or wait for replies, which reads more from the
  // socket: go on until neither events nor replies are left.
  if (dispatching_) return true;
  dispatching_ = true;
  for (;;) {
    bool handled = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      handled = true;
      // Replies the server sent before this event are handled before it, so that a
      // handler sees events in the order the server made them.
      deliverReplies(event->full_sequence);
      dispatch(*event);
      std::free(event);
    }
    const std::size_t waiting = replies_.size();
    deliverReplies(std::nullopt);
    if (replies_.size() != waiting) handled = true;
    if (xcb_connection_has_error(c_)) {
      broken_ = true;
      break;
    }
    if (!handled && !xcb_poll_for_queued_event(c_)) break;
  }
  dispatching_ = false;
  if (broken_) {
    // broken_ is already set here, so a handler that starts a new request or conversion gets its
    // failure through the queue instead of joining the maps being emptied.
    failEverything();
    return false;
  }
  // Sends what the handlers requested before control returns to waiting on the descriptor.
  xcb_flush(c_);
  return true;
}

void StackXConnection::failEverything() {
  auto replies = std::move(replies_);
  replies_.clear();
  for (auto& [sequence, handler] : replies) handler(nullptr, nullptr);
  auto conversions = std::move(conversions_);
  conversions_.clear();
  for (auto& [id, conversion] : conversions) {
    conversion->machine->fail(kConnectionBroken, "与 X 显示服务器的连接已断开");
  }
  listeners_.clear();
}

double stackPointScale(StackXConnection& x) {
  XcbReply<xcb_get_property_reply_t> resources(x.waitForReply(
      xcb_get_property(x.get(), 0, x.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16).sequence, 0.25));
  if (!resources) return 1;
  const std::string text(static_cast<const char*>(xcb_get_property_value(resources.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(resources.get())));
  return platform::linux_impl::pointScaleOfResources(text);
}

// ---- selection conversion

std::uint64_t StackXConnection::convertSelection(xcb_atom_t selection, xcb_atom_t target, ConversionOptions options,
                                                 ConversionHandler handler) {
  const std::uint64_t id = nextId_++;
  if (broken_) {
    mainQueue_->async([handler = std::move(handler)] {
      SelectionData data;
      data.error = xError(kConnectionBroken, "与 X 显示服务器的连接已断开");
      handler(std::move(data));
    });
    return id;
  }
  auto conversion = std::make_shared<Conversion>();
  conversion->selection = selection;
  conversion->window = xcb_generate_id(c_);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, conversion->window, screen_->root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);

  std::weak_ptr<StackXConnection> weak = weak_from_this();
  // The window and the listener go with the conversion, however it ends.
  auto closed = [weak](std::uint64_t ended) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->conversions_.find(ended);
    if (it == self->conversions_.end()) return;
    std::shared_ptr<Conversion> done = it->second;
    self->conversions_.erase(it);
    self->removeListener(done->listener);
    if (!self->broken_) {
      xcb_destroy_window(self->c_, done->window);
      xcb_flush(self->c_);
    }
  };
  auto wire = std::make_shared<ConnectionSelectionWire>(weak, id, conversion->window, selection, target, closed);
  conversion->machine = std::make_shared<SelectionConversion>(wire, mainQueue_, options, std::move(handler));
  std::weak_ptr<SelectionConversion> machine = conversion->machine;
  const xcb_window_t window = conversion->window;
  conversion->listener = addListener([weak, machine, window, selection](const xcb_generic_event_t& event) {
    auto self = weak.lock();
    auto conv = machine.lock();
    if (!self || !conv) return;
    const std::uint8_t type = eventType(event);
    if (type == XCB_SELECTION_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(event);
      if (notify.requestor != window || notify.selection != selection) return;
      conv->selectionNotified(notify.property == XCB_ATOM_NONE);
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (notify.window != window || notify.atom != self->atoms_.transferProperty) return;
      if (notify.state == XCB_PROPERTY_NEW_VALUE) conv->transferChanged();
    }
  });
  conversions_.emplace(id, conversion);
  conversion->machine->start();
  return id;
}

void StackXConnection::cancelConversion(std::uint64_t id) {
  auto it = conversions_.find(id);
  if (it == conversions_.end()) return;
  std::shared_ptr<Conversion> conversion = it->second;
  conversion->machine->cancel();
}

void markAsDropTarget(xcb_connection_t* c, xcb_window_t window, const StackAtoms& atoms, const char* name) {
  const std::uint32_t version = 5;  // the XDND version spoken by our targets
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.XdndAware, XCB_ATOM_ATOM, 32, 1, &version);
  const std::uint32_t exclude = 1;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atoms.captureExclude, XCB_ATOM_CARDINAL, 32, 1, &exclude);
  const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};  // InputHint, input = False
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      std::uint32_t(std::strlen(name)), name);
}

}  // namespace clipvane::stack::linux_impl
