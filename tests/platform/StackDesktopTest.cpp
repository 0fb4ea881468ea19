// The addon's X connection on a real X server: the drag pasteboard's change count
// follows the owners of XdndSelection, the primary button is read from the pointer,
// and selections are converted without waiting, plain or by INCR, with time-outs.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

// Seconds on the steady clock, so changes to the wall clock don't move the deadlines built on it.
double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The test's thread as the main queue: delayed work runs from pump().
class ThisThreadQueue final : public platform::SerialQueue {
 public:
  const std::string& label() const override { return label_; }
  void async(std::function<void()> work) override { now_.push_back(std::move(work)); }
  // Runs the work on the spot: the caller already counts as being on this queue, and waiting for a
  // later pump() would never end.
  void sync(std::function<void()> work) override { work(); }
  // Keeps the moment the item is due, not the delay, so it doesn't matter how often runDue() is
  // called in between.
  void asyncAfter(double delay, std::shared_ptr<platform::WorkItem> item) override {
    later_.push_back({seconds() + delay, std::move(item)});
  }
  bool isCurrent() const override { return true; }
  void runDue() {
    while (!now_.empty()) {
      // Taken off the queue before it runs, so the work may queue more; that is run in this same
      // loop.
      auto work = std::move(now_.front());
      now_.pop_front();
      work();
    }
    // Read once for the whole pass. Items run in the order they were added, not by deadline.
    const double t = seconds();
    for (std::size_t i = 0; i < later_.size();) {
      if (later_[i].first <= t) {
        // The item is copied out and its entry erased before perform(), which may add delayed work
        // and so move the vector's storage. The index stays put because the next entry has slid
        // into this place.
        auto item = later_[i].second;
        later_.erase(later_.begin() + static_cast<long>(i));
        item->perform();
      } else {
        ++i;
      }
    }
  }

 private:
  std::string label_ = "test.main";
  std::deque<std::function<void()>> now_;
  std::vector<std::pair<double, std::shared_ptr<platform::WorkItem>>> later_;
};

// The 0 asks the server to create the atom if it is new. Atoms belong to the server, so the same
// name gives the same number on every connection to it. Waits for the reply.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Another client of the same display, as a drag source would be.
struct Client {
  // A null name means the display in DISPLAY. The screen below points into memory owned by this
  // connection, so c comes first and must stay open.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ~Client() { xcb_disconnect(c); }

  // Asks for something harmless and waits for the answer. The server works through a connection's
  // requests in order, so everything sent before has taken effect by then.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  // The window is never mapped; it is there to own selections and to receive their requests.
  xcb_window_t window() {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    return w;
  }
  // Returns after the server has made the change, so a test can look at its effect straight away.
  void own(xcb_window_t w, const char* selection = "XdndSelection") {
    xcb_set_selection_owner(c, w, intern(c, selection), XCB_CURRENT_TIME);
    sync();
  }
  // Presses or releases button 1, the primary one, through the XTEST extension, as if from a real
  // device.
  void button(bool down) {
    xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }
};

// A selection owner that answers "small" at once, "list" with three atoms, "large" by INCR in 64 KiB pieces,
// refuses "refused", never answers "silent" and never sends a piece of "stalled".
struct Owner : Client {
  // Client is constructed first, so the connection is already open for these initialisers.
  xcb_window_t w = window();
  xcb_atom_t selection = intern(c, "CLIPVANE_TEST_SELECTION");
  xcb_atom_t incr = intern(c, "INCR"), small = intern(c, "small"), large = intern(c, "large"),
             refused = intern(c, "refused"), stalled = intern(c, "stalled"), list = intern(c, "list");
  // Three 32-bit values; the test expects their 12 bytes back unchanged.
  const std::uint32_t listed[3] = {XCB_ATOM_STRING, XCB_ATOM_ATOM, XCB_ATOM_WINDOW};
  std::string smallBytes = "hello", largeBytes;
  // The INCR transfer under way: requestor, property, bytes sent.
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  // The test resets this and finished before each conversion.
  std::size_t sent = 0;
  bool finished = false;

  Owner() {
    // Three million letters running through a to z. 65536 is not a multiple of 26, so neighbouring
    // pieces start on different letters and swapped pieces would show.
    for (int i = 0; largeBytes.size() < 3'000'000; ++i) largeBytes += static_cast<char>('a' + i % 26);
    own(w, "CLIPVANE_TEST_SELECTION");
  }
  // Answers a request by repeating its selection, target and time, by which the asker recognises
  // the answer. A property of XCB_ATOM_NONE means the conversion is refused.
  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.property = property;
    answer.time = request.time;
    xcb_send_event(c, 0, request.requestor, 0, reinterpret_cast<const char*>(&answer));
  }
  void handle() {
    // Takes the events that are there and doesn't wait for more, so pump() can run both sides in
    // turn on one thread.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The top bit marks events sent by another client and is not part of the type.
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
        if (request.target == small) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_STRING, 8,
                              static_cast<std::uint32_t>(smallBytes.size()), smallBytes.data());
          notify(request, request.property);
        } else if (request.target == large) {
          requestor = request.requestor;
          property = request.property;
          const std::uint32_t size = static_cast<std::uint32_t>(largeBytes.size());
          const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Asks for property events on the requestor's window before the transfer is announced,
          // so its first deletion can't be missed. Event masks are kept per client, so the
          // requestor's own choice is untouched.
          xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &mask);
          // The property has the type INCR and holds the total size, not the data.
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
          notify(request, request.property);
        } else if (request.target == list) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32, 3, listed);
          notify(request, request.property);
        } else if (request.target == stalled) {
          // Announces an INCR transfer and never sends a piece.
          const std::uint32_t size = 2'000'000;
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr, 32, 1, &size);
          notify(request, request.property);
        } else if (request.target == refused) {
          notify(request, XCB_ATOM_NONE);
        }
      } else if (type == XCB_PROPERTY_NOTIFY) {
        auto& change = *reinterpret_cast<xcb_property_notify_event_t*>(event);
        // The requestor deletes the property to ask for the next piece. The owner's own writes
        // cause events too, with another state, and are passed over. Once finished, the last
        // deletion gets no answer.
        if (change.window == requestor && change.atom == property && change.state == XCB_PROPERTY_DELETE && !finished) {
          // 45 full pieces make 2949120 bytes, the 46th has the remaining 50880, and the 47th is
          // empty.
          const std::size_t piece = std::min<std::size_t>(65536, largeBytes.size() - sent);
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_STRING, 8,
                              static_cast<std::uint32_t>(piece), largeBytes.data() + sent);
          sent += piece;
          // An empty piece tells the requestor that the transfer is complete.
          finished = piece == 0;
        }
      }
      std::free(event);
    }
    // Requests wait in xcb's buffer until flushed; without this the other side might never see the
    // answers.
    xcb_flush(c);
  }
};

struct StackXConnectionTest : ::testing::Test {
  // Declared before x, whose initialiser uses it.
  std::shared_ptr<ThisThreadQueue> queue = std::make_shared<ThisThreadQueue>();
  std::shared_ptr<StackXConnection> x = StackXConnection::open(nullptr, queue);

  // Runs both sides until `done` holds or `limit` seconds passed.
  template <class Done>
  bool pump(Owner* owner, Done done, double limit = 10) {
    const double end = seconds() + limit;
    while (!done() && seconds() < end) {
      // The wait is at most 10 ms, so delayed work comes due on time even when no event arrives.
      // Both sides are then served whatever poll() said, since xcb may already hold events it read
      // earlier.
      pollfd fds[2] = {{x->fileDescriptor(), POLLIN, 0}, {owner ? xcb_get_file_descriptor(owner->c) : -1, POLLIN, 0}};
      ::poll(fds, owner ? 2 : 1, 10);
      if (owner) owner->handle();
      x->processEvents();
      queue->runDue();
    }
    return done();
  }
};

TEST(StackDesktopTest, NoDisplayGivesNoConnection) {
  EXPECT_THROW(StackXConnection::open(":65000", std::make_shared<ThisThreadQueue>()), platform::PlatformError);
}

TEST_F(StackXConnectionTest, ChangeCountFollowsTheOwnersOfTheDragSelection) {
  StackX11Desktop desktop(x);
  EXPECT_GE(x->fileDescriptor(), 0);
  // The test counts from here, as the display may have had owners before.
  const std::int64_t start = desktop.dragPasteboardChangeCount();
  Client source;
  xcb_window_t first = source.window();
  source.own(first);
  EXPECT_EQ(desktop.dragPasteboardChangeCount(), start + 1);
  source.own(source.window());
  source.own(first);
  // Two changes in a row are both counted, and going back to an earlier owner counts like any
  // other change.
  EXPECT_EQ(desktop.dragPasteboardChangeCount(), start + 3);
  // Events read while the count is asked for are not lost to the descriptor.
  EXPECT_TRUE(x->processEvents());
  // Handling those events afterwards must not count them a second time.
  EXPECT_EQ(desktop.dragPasteboardChangeCount(), start + 3);
}

TEST_F(StackXConnectionTest, PrimaryButtonIsReadFromThePointer) {
  StackX11Desktop desktop(x);
  Client input;
  EXPECT_FALSE(desktop.primaryButtonDown());
  input.button(true);
  EXPECT_TRUE(desktop.primaryButtonDown());
  // The pointer is shared by the whole display, so the release also leaves it clean for other
  // tests.
  input.button(false);
  EXPECT_FALSE(desktop.primaryButtonDown());
}

TEST_F(StackXConnectionTest, EveryListenerSeesEveryEventAndMayLeaveWhileItRuns) {
  int first = 0, second = 0;
  // Declared ahead of the listener, which reads it by reference when it runs; the value is known
  // only after addListener() returns.
  std::uint64_t firstId = 0;
  firstId = x->addListener([&](const xcb_generic_event_t& event) {
    if (eventType(event) != XCB_PROPERTY_NOTIFY) return;
    ++first;
    x->removeListener(firstId);
  });
  x->addListener([&](const xcb_generic_event_t& event) { second += eventType(event) == XCB_PROPERTY_NOTIFY; });
  // Made on the connection under test, with property events selected, so the two changes below
  // come back to it as two events.
  xcb_window_t w = xcb_generate_id(x->get());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(x->get(), XCB_COPY_FROM_PARENT, w, x->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x->screen()->root_visual, XCB_CW_EVENT_MASK, &mask);
  for (int i = 0; i < 2; ++i) {
    xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1, "x");
  }
  EXPECT_TRUE(pump(nullptr, [&] { return second == 2; }));
  // The first listener left during the first event, while the second one still saw both.
  EXPECT_EQ(first, 1);
}

TEST_F(StackXConnectionTest, SelectionsConvertPlainByIncrRefusedAndTimedOut) {
  Owner owner;
  // An empty error means the conversion should succeed with these bytes.
  struct Case {
    xcb_atom_t target;
    ConversionOptions options;
    std::optional<std::int64_t> error;
    std::string bytes;
  };
  // The three million bytes of "large" exceed a limit of 1000000. The last two cases use the same
  // options: with a 0.3 second limit on standing still, the stalled transfer fails while the one
  // that keeps moving gets through.
  const std::vector<Case> cases = {
      {owner.small, {}, std::nullopt, owner.smallBytes},
      {owner.list, {}, std::nullopt, std::string(reinterpret_cast<const char*>(owner.listed), sizeof owner.listed)},
      {owner.large, {}, std::nullopt, owner.largeBytes},
      {owner.large, {10.0, 1'000'000}, kConversionTooLarge, ""},
      {owner.refused, {}, kConversionRefused, ""},
      {intern(owner.c, "silent"), {0.3, 1000}, kConversionTimedOut, ""},
      {owner.stalled, {10.0, 100'000'000, 0.3}, kConversionTimedOut, ""},
      {owner.large, {10.0, 100'000'000, 0.3}, std::nullopt, owner.largeBytes},
  };
  for (const Case& test : cases) {
    // A transfer given up as too large leaves these partway, and the next one has to begin at the
    // first byte.
    owner.sent = 0;
    owner.finished = false;
    std::optional<SelectionData> result;
    const double start = seconds();
    x->convertSelection(owner.selection, test.target, test.options, [&](SelectionData data) { result = std::move(data); });
    ASSERT_TRUE(pump(&owner, [&] { return result.has_value(); }));
    if (test.error) {
      ASSERT_TRUE(result->error);
      EXPECT_EQ(result->error->code, *test.error);
    } else {
      ASSERT_FALSE(result->error) << result->error->description;
      EXPECT_EQ(std::string(result->bytes.begin(), result->bytes.end()), test.bytes);
    }
    // An optional without a value compares unequal, so successful cases skip this.
    if (test.error == kConversionTimedOut) {
      // Just under the 0.3 seconds asked for, to leave room for rounding.
      EXPECT_GE(seconds() - start, 0.29);
      EXPECT_LT(seconds() - start, 5.0) << "a stalled transfer ends long before the whole time-out";
    }
  }
}

TEST_F(StackXConnectionTest, CancelledConversionsNeverAnswer) {
  Owner owner;
  bool called = false;
  const auto id = x->convertSelection(owner.selection, owner.small, {}, [&](SelectionData) { called = true; });
  // Nothing has been pumped yet, so the owner can't have answered before the cancellation.
  x->cancelConversion(id);
  std::optional<SelectionData> later;
  // The second conversion marks the end of the wait: requests are served in order, so an answer to
  // the first would have come before this one.
  x->convertSelection(owner.selection, owner.small, {}, [&](SelectionData data) { later = std::move(data); });
  ASSERT_TRUE(pump(&owner, [&] { return later.has_value(); }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
