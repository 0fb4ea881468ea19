#pragma once
// The addon's own X connection, living on the host's main thread. Its descriptor is
// watched from the host's event loop (UvMainQueue::watch); whenever it is readable,
// processEvents hands every event to the registered listeners and every reply to the
// handler waiting for it. Nothing here waits for another client: requests whose
// answer comes from a peer (selection conversions) complete through callbacks, and
// the few round trips to the server itself are bounded by a time-out.
//
// Not thread-safe: everything runs on the main thread.
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Linux/X11/XcbReply.h"
#include "stack/Platform/Linux/X11/SelectionConversion.h"

namespace clipvane::stack::linux_impl {

using platform::kStackXErrorDomain;

// Atoms every part of the addon uses, interned once when the connection opens.
struct StackAtoms {
  xcb_atom_t XdndAware, XdndSelection, XdndEnter, XdndPosition, XdndStatus, XdndLeave, XdndDrop,
      XdndFinished, XdndTypeList, XdndProxy, XdndActionCopy, XdndActionPrivate, XdndActionDirectSave,
      XdndDirectSave0, TARGETS, INCR, ATOM, UTF8_STRING, STRING, WM_STATE, WM_CLASS, textUriList,
      textPlain, octetStream, captureExclude, transferProperty, netWmPid;
};

class StackXConnection : public std::enable_shared_from_this<StackXConnection> {
 public:
  using Listener = std::function<void(const xcb_generic_event_t& event)>;
  // `reply` and `error` belong to the connection and are freed after the call; one
  // of them is null (both when the connection broke before the answer came).
  using ReplyHandler = std::function<void(void* reply, xcb_generic_error_t* error)>;
  using ConversionHandler = std::function<void(SelectionData data)>;

  // Connects to `display` (the environment's DISPLAY when null). Throws
  // platform::PlatformError when no usable X server can be reached. Time-outs run
  // on `mainQueue`, the queue of the thread that processes the events.
  static std::shared_ptr<StackXConnection> open(const char* display,
                                                std::shared_ptr<platform::SerialQueue> mainQueue);
  ~StackXConnection();
  StackXConnection(const StackXConnection&) = delete;
  StackXConnection& operator=(const StackXConnection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  const StackAtoms& atoms() const { return atoms_; }
  int fileDescriptor() const { return xcb_get_file_descriptor(c_); }
  bool broken() const { return broken_; }
  // First event numbers of the extensions the connection initialised.
  std::uint8_t xfixesFirstEvent() const { return xfixesEvent_; }
  std::uint8_t randrFirstEvent() const { return randrEvent_; }
  // A 32-bit visual of the screen for translucent windows (0 when there is none).
  xcb_visualid_t argbVisual() const { return argbVisual_; }
  // The server measures its clients' processes (X-Resource), looked up at open.
  bool measuresClients() const { return measuresClients_; }

  // Interns one atom more, with a round trip: for set-up, not during a drag.
  xcb_atom_t intern(std::string_view name);
  std::string atomName(xcb_atom_t atom);  // a round trip too; "" when unknown

  // Every event (errors of unchecked requests included, response_type 0) goes to
  // every listener, in the order they were added. Listeners may add and remove
  // listeners while they run; a removed listener is not called again.
  std::uint64_t addListener(Listener listener);
  void removeListener(std::uint64_t id);

  // Calls `handler` from processEvents once the reply (or error) of the request
  // with this sequence number has arrived. The request is flushed here.
  void onReply(unsigned int sequence, ReplyHandler handler);
  template <class Reply>
  void onReply(unsigned int sequence, std::function<void(Reply* reply, xcb_generic_error_t* error)> handler) {
    onReply(sequence, ReplyHandler([h = std::move(handler)](void* reply, xcb_generic_error_t* error) {
              h(static_cast<Reply*>(reply), error);
            }));
  }

  // Waits at most `seconds` for the reply of a request to the server itself (never
  // one that depends on another client). Null on error or time-out; the caller
  // frees the reply. Events that arrive meanwhile are dispatched afterwards, from
  // the main queue, unless the caller runs processEvents itself.
  void* waitForReply(unsigned int sequence, double seconds);

  // Converts `selection` to `target` into a private window of its own and hands the
  // bytes to `handler` (from processEvents or a time-out, never from this call),
  // reading INCR transfers chunk by chunk. Returns an id for cancelConversion.
  std::uint64_t convertSelection(xcb_atom_t selection, xcb_atom_t target, ConversionOptions options,
                                 ConversionHandler handler);
  // The handler of a cancelled conversion is never called.
  void cancelConversion(std::uint64_t id);

  // The queue of the thread that processes the events.
  const std::shared_ptr<platform::SerialQueue>& mainQueue() const { return mainQueue_; }
  // Runs `work` on the main queue `seconds` from now unless the item is cancelled.
  std::shared_ptr<platform::WorkItem> after(double seconds, std::function<void()> work);

  // Handles everything that has arrived. False once the connection is broken; from
  // then on waiting replies and conversions have failed and nothing more arrives.
  bool processEvents();
  void flush() { xcb_flush(c_); }

  struct Conversion;

 private:
  StackXConnection(xcb_connection_t* c, xcb_screen_t* screen, std::shared_ptr<platform::SerialQueue> mainQueue);
  void dispatch(const xcb_generic_event_t& event);
  // Replies that have arrived, oldest first; with `upTo`, only those of requests up
  // to that sequence number.
  void deliverReplies(std::optional<std::uint32_t> upTo);
  void failEverything();

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::shared_ptr<platform::SerialQueue> mainQueue_;
  StackAtoms atoms_{};
  std::uint8_t xfixesEvent_ = 0, randrEvent_ = 0;
  xcb_visualid_t argbVisual_ = 0;
  bool measuresClients_ = false;
  bool broken_ = false;
  bool dispatching_ = false;

  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
  // Keyed by the sequence number widened past its 32-bit wrap: replies come in order.
  std::map<std::uint64_t, ReplyHandler> replies_;
  std::uint64_t lastSequence_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Conversion>> conversions_;
};

// Pixels per point: Xft.dpi / 96 from the root's resource database, 1 when absent
// (the rule the host's toolkit follows). A bounded round trip: for set-up.
double stackPointScale(StackXConnection& x);

using platform::linux_impl::XcbReply;

// The event's type without the "sent by SendEvent" bit.
inline std::uint8_t eventType(const xcb_generic_event_t& event) { return event.response_type & 0x7f; }

// Makes `window` one of our drop targets: XdndAware at the version we speak, left out
// of our own captures, never given the input focus should a window manager look at
// it, and named `name` (what window lists and the tests find it by).
void markAsDropTarget(xcb_connection_t* c, xcb_window_t window, const StackAtoms& atoms, const char* name);

}  // namespace clipvane::stack::linux_impl
