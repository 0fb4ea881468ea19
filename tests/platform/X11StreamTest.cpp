// The X11 capture stream against the private Xvfb of the test run: pacing, still and
// changing screens, the cursor, the frame size and letterboxing, the buffers in
// flight, and a display that disappears.
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/ThreadDispatcher.h"
#include "Capture/FrameImage.h"
#include "Platform/Linux/X11/X11CaptureStream.h"

using namespace clipvane::platform;
using namespace clipvane::platform::linux_impl;

namespace {

// Seconds on a clock that never steps back, so a change of the wall clock cannot shorten or
// stretch a wait.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The test's own X client: a window of one colour it can repaint, the pointer.
class Desktop {
 public:
  // Failure leaves `monitor` at 0 and is reported by ok(), so a test asserts ok() before it uses
  // `screen`, which stays null without a connection.
  Desktop() {
    c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) return;
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The last argument asks for active monitors only. The iterator points into the reply, so the
    // name is copied out before the reply is freed.
    auto* r = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr);
    if (r) {
      auto it = xcb_randr_get_monitors_monitors_iterator(r);
      if (it.rem) monitor = it.data->name;
      free(r);
    }
  }
  ~Desktop() {
    if (c) xcb_disconnect(c);
  }
  bool ok() const { return c && !xcb_connection_has_error(c) && monitor; }

  xcb_window_t window(int x, int y, int w, int h, std::uint32_t rgb, std::uint32_t pid = 0) {
    xcb_window_t win = xcb_generate_id(c);
    std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                      std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (pid) {
      auto* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      free(a);
    }
    xcb_map_window(c, win);
    sync();
    return win;
  }
  void repaint(xcb_window_t win, std::uint32_t rgb) {
    xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    sync();
  }
  // Repaints only the window-local rectangle (x, y, w, h).
  void repaintPart(xcb_window_t win, std::uint32_t rgb, int x, int y, int w, int h) {
    xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, win, std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h));
    sync();
  }
  void pointer(int x, int y) {
    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    sync();
  }
  // Moves the pointer as a device moves it, which a warp is not.
  void motion(int x, int y) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, std::int16_t(x), std::int16_t(y), 0);
    sync();
  }
  void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  // The frame is the whole root window at one pixel per point, so source rectangles in the tests
  // are root pixels.
  ContentFilter filter() const {
    ContentFilter f;
    f.display = Display{monitor, Rect{0, 0, double(screen->width_in_pixels), double(screen->height_in_pixels)}};
    f.contentRect = Rect{0, 0, f.display.frame.width, f.display.frame.height};
    f.pointPixelScale = 1;
    return f;
  }

  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_atom_t monitor = 0;
};

struct Received {
  double arrival;
  SampleBuffer sample;
  std::optional<PixelRect> seen;  // what the collector's look found in the picture
  // Needs at least one attachment. One without a status reads as -1.
  FrameStatus status() const { return FrameStatus(sample.attachments->front().status.value_or(-1)); }
};

class Collector : public StreamOutput, public StreamDelegate {
 public:
  void streamDidOutput(CaptureStream&, const SampleBuffer& buffer, StreamOutputType) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(Received{now(), buffer, std::nullopt});
    if (look && buffer.imageBuffer) frames.back().seen = look(*buffer.imageBuffer);
    if (!keep) frames.back().sample.imageBuffer = nullptr;
  }
  void streamDidStop(CaptureStream&, const ErrorInfo& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    stopped.push_back(error);
  }
  std::vector<Received> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  int completeCount() {
    int n = 0;
    for (auto& f : snapshot()) n += f.status() == FrameStatus::Complete;
    return n;
  }
  // Waits (generously) until `done` holds.
  template <class F>
  bool waitFor(F done, double seconds = 10) {
    double until = now() + seconds;
    while (now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Waits until a complete frame has `blue` at (x, y).
  bool waitForBlue(int x, int y, std::uint8_t blue) {
    return waitFor([&] {
      for (auto& f : snapshot())
        if (f.status() == FrameStatus::Complete && f.sample.imageBuffer &&
            f.sample.imageBuffer->row(y)[std::size_t(x) * 4] == blue)
          return true;
      return false;
    });
  }

  std::mutex mutex;
  std::vector<Received> frames;
  std::vector<ErrorInfo> stopped;
  bool keep = true;
  std::function<std::optional<PixelRect>(const Bitmap&)> look;
};

struct Running {
  std::shared_ptr<Dispatcher> dispatcher = makeThreadDispatcher();
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  std::shared_ptr<CaptureStream> stream;

  // The stream the platform ships: compositor and all.
  Running(const ContentFilter& filter, const StreamConfiguration& configuration, bool keep = true,
          std::function<std::optional<PixelRect>(const Bitmap&)> look = {}) {
    collector->keep = keep;
    collector->look = std::move(look);
    static auto screen = makeX11ScreenCapture();
    stream = screen->makeStream(filter, configuration, collector);
    stream->addStreamOutput(collector, StreamOutputType::Screen, dispatcher->makeQueue("test.frames"));
    Continuation<std::optional<ErrorInfo>> started;
    stream->startCapture([&](std::optional<ErrorInfo> e) { started.resume(e); });
    auto error = started.await(*dispatcher);
    EXPECT_FALSE(error.has_value()) << (error ? error->description : "");
  }
  ~Running() { stop(); }
  void stop() {
    if (!stream) return;
    Continuation<bool> stopped;
    stream->stopCapture([&](std::optional<ErrorInfo>) { stopped.resume(true); });
    stopped.await(*dispatcher);
    stream.reset();
  }
};

StreamConfiguration config(Rect source, int w, int h, int fps, int depth = 3) {
  StreamConfiguration c;
  c.sourceRect = source;
  c.width = w;
  c.height = h;
  c.queueDepth = depth;
  // Seconds as a fraction: 10 fps gives 1/10, at least 0.1 s between frames.
  c.minimumFrameInterval = FrameInterval{1, fps};
  return c;
}

// Four bytes per pixel, blue first: 0xff0000 has 0xff at index 2, and index 3 is alpha.
const std::uint8_t* pixel(const Bitmap& b, int x, int y) { return b.row(y) + std::size_t(x) * 4; }

// The box of the pixels that are not the grey of the window beneath.
std::optional<PixelRect> cursorBox(const Bitmap& b) {
  int x0 = b.width, y0 = b.height, x1 = -1, y1 = -1;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x)
      if (pixel(b, x, y)[0] != 0x80 || pixel(b, x, y)[1] != 0x80 || pixel(b, x, y)[2] != 0x80) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  if (x1 < 0) return std::nullopt;
  return PixelRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace

TEST(X11Stream, NeverFasterThanItsIntervalAndAStillScreenYieldsNoNewCompleteFrames) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  xcb_window_t win = desk.window(40, 40, 200, 150, 0x336699);
  // Parked outside the captured rectangle, so the pointer cannot alter the picture.
  desk.pointer(1000, 1000);
  Running run(desk.filter(), config(Rect{0, 0, 400, 300}, 400, 300, 10), false);
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  // Let whatever the start stirred up (windows repainting after redirection) pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t settled = got.snapshot().size();
  // Twelve more frames at 10 fps take at least about 1.2 s, long enough for an unwanted complete
  // frame to show.
  ASSERT_TRUE(got.waitFor([&] { return got.snapshot().size() >= settled + 12; }));
  auto all = got.snapshot();
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i].sample.presentationTime - all[i - 1].sample.presentationTime, 0.1 - 1e-6);
  // Starts one frame early, so the gap before the first new frame is checked too. That early frame
  // may be complete, which is why the loops below begin at 1.
  std::vector<Received> frames(all.begin() + long(settled) - 1, all.end());
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i].sample.presentationTime - frames[i - 1].sample.presentationTime, 0.1 - 1e-6);
  // Nothing changed: idle frames without pixels only.
  int completeAfterFirst = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) completeAfterFirst += frames[i].status() == FrameStatus::Complete;
  EXPECT_EQ(completeAfterFirst, 0);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].sample.imageBuffer);

  int before = got.completeCount();
  desk.repaint(win, 0xcc2211);
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() > before; }));
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, AChangingWindowGivesCompleteFramesWithItsNewPixelsAtTheConfiguredSize) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  xcb_window_t win = desk.window(300, 200, 100, 100, 0x00ff00);
  desk.pointer(1000, 1000);
  // Points (250, 150, 200, 200) scaled to 100 x 50 pixels, filling the frame.
  Running run(desk.filter(), config(Rect{250, 150, 200, 200}, 100, 50, 30));
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  desk.repaint(win, 0x0000ff);
  ASSERT_TRUE(got.waitForBlue(50, 25, 0xff));
  for (auto& f : got.snapshot()) {
    if (f.status() != FrameStatus::Complete) continue;
    EXPECT_EQ(f.sample.imageBuffer->width, 100);
    EXPECT_EQ(f.sample.imageBuffer->height, 50);
  }
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, ScalesToFitKeepsTheAspectWithBlackBands) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  xcb_window_t win = desk.window(0, 0, 400, 400, 0xffffff);
  desk.pointer(1000, 1000);
  StreamConfiguration c = config(Rect{0, 0, 200, 100}, 300, 300, 30);
  c.scalesToFit = true;
  Running run(desk.filter(), c);
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  const Bitmap& b = *got.snapshot().front().sample.imageBuffer;
  // 200 x 100 into 300 x 300: a 300 x 150 picture from row 75 on.
  EXPECT_EQ(pixel(b, 150, 10)[0], 0);
  // Both edges are checked from either side: the picture fills rows 75 to 75 + 150 - 1 = 224.
  EXPECT_EQ(pixel(b, 150, 74)[1], 0);
  EXPECT_EQ(pixel(b, 150, 75)[2], 0xff);
  EXPECT_EQ(pixel(b, 150, 224)[0], 0xff);
  EXPECT_EQ(pixel(b, 150, 225)[0], 0);
  // The bands are opaque black, not transparent.
  EXPECT_EQ(pixel(b, 150, 299)[3], 0xff);
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, TheCursorIsDrawnOnlyWhenAsked) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  xcb_window_t win = desk.window(500, 500, 200, 200, 0x808080);
  desk.pointer(600, 600);
  // Counts pixels that are not the window's grey. The window covers the whole source rectangle,
  // and the pointer at (600, 600) falls on its middle, (50, 50).
  auto differing = [&](bool cursor) {
    StreamConfiguration c = config(Rect{550, 550, 100, 100}, 100, 100, 30);
    c.showsCursor = cursor;
    Running run(desk.filter(), c);
    auto& got = *run.collector;
    EXPECT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
    const Bitmap& b = *got.snapshot().front().sample.imageBuffer;
    int n = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) n += pixel(b, x, y)[0] != 0x80;
    return n;
  };
  EXPECT_EQ(differing(false), 0);
  EXPECT_GT(differing(true), 10);
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, AMovingCursorMakesCompleteFramesOnlyWhenItIsDrawn) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  desk.motion(100, 100);
  for (bool cursor : {false, true}) {
    StreamConfiguration c = config(Rect{0, 0, 300, 300}, 300, 300, 20);
    c.showsCursor = cursor;
    Running run(desk.filter(), c, false);
    auto& got = *run.collector;
    ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int before = got.completeCount();
    for (int i = 0; i < 5; ++i) {
      desk.motion(120 + 10 * i, 130);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (cursor)
      EXPECT_GE(got.completeCount() - before, 4);
    else
      EXPECT_EQ(got.completeCount(), before);
  }
}


TEST(X11Stream, TheCursorShowsWhereADeviceMovedItAndWhereAProgramWarpedIt) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  xcb_window_t win = desk.window(0, 0, 400, 400, 0x808080);
  desk.motion(50, 50);
  StreamConfiguration c = config(Rect{0, 0, 400, 400}, 400, 400, 20);
  c.showsCursor = true;
  Running run(desk.filter(), c, false, cursorBox);
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<PixelRect> start;
  for (auto& f : got.snapshot())
    if (f.status() == FrameStatus::Complete) start = f.seen;
  ASSERT_TRUE(start);
  // Whether each complete frame after `since` shows the cursor moved by (dx, dy).
  auto shownAt = [&](double since, int dx, int dy) {
    std::vector<bool> at;
    for (auto& f : got.snapshot()) {
      if (f.status() != FrameStatus::Complete || f.sample.presentationTime <= since) continue;
      at.push_back(f.seen && f.seen->x == start->x + dx && f.seen->y == start->y + dy);
    }
    return at;
  };
  // From a device: the frames made after the move show the cursor there, from the
  // first on.
  desk.motion(250, 150);
  const double moved = now();
  ASSERT_TRUE(got.waitFor([&] { return !shownAt(moved, 200, 100).empty(); }));
  for (bool there : shownAt(moved, 200, 100)) EXPECT_TRUE(there);
  // From a program (no event tells a warp): soon.
  desk.pointer(120, 300);
  const double warped = now();
  EXPECT_TRUE(got.waitFor(
      [&] {
        auto at = shownAt(warped, 70, 250);
        return !at.empty() && at.back();
      },
      2.0));
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, TheQueueDepthBoundsTheFramesInFlight) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  xcb_window_t win = desk.window(0, 0, 100, 100, 0x101010);
  Running run(desk.filter(), config(Rect{0, 0, 100, 100}, 100, 100, 30, 2));
  auto& got = *run.collector;  // keeps every buffer
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Each colour differs from the last, so every repaint is a real change, and the 60 ms pause is
    // longer than the 33 ms interval. Only the held buffers can keep the count at 2.
    desk.repaint(win, 0x202020 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(got.completeCount(), 2);
  {
    // The scope releases the lock before completeCount() takes it again. Frames stripped of their
    // pixels still count as complete, so the next one makes three.
    std::lock_guard<std::mutex> lock(got.mutex);
    for (auto& f : got.frames) f.sample.imageBuffer = nullptr;
  }
  // The change held back goes out as soon as a buffer is free again.
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 3; }));
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, StopsByItselfWhenItsDisplayDisappears) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  ASSERT_EQ(std::system("xrandr --setmonitor clipvane-extra 400/100x300/100+0+0 none >/dev/null 2>&1"), 0);
  xcb_atom_t extra = 0;
  {
    // 14 is the name's length. The 1 before it asks for an existing atom only, so the lookup does
    // not create a name that xrandr failed to set.
    auto* r = xcb_intern_atom_reply(desk.c, xcb_intern_atom(desk.c, 1, 14, "clipvane-extra"), nullptr);
    ASSERT_TRUE(r);
    extra = r->atom;
    free(r);
  }
  ContentFilter f = desk.filter();
  f.display = Display{extra, Rect{0, 0, 400, 300}};
  Running run(f, config(Rect{0, 0, 400, 300}, 40, 30, 30), false);
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  ASSERT_EQ(std::system("xrandr --delmonitor clipvane-extra >/dev/null 2>&1"), 0);
  ASSERT_TRUE(got.waitFor([&] {
    std::lock_guard<std::mutex> lock(got.mutex);
    return !got.stopped.empty();
  }));
  // Time for a second stop notice to arrive, since exactly one is expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Declared after `run` and so released before its destructor stops the stream; callbacks can
  // then still take the lock.
  std::lock_guard<std::mutex> lock(got.mutex);
  ASSERT_EQ(got.stopped.size(), 1u);
  EXPECT_EQ(got.stopped[0].domain, kX11StreamErrorDomain);
  EXPECT_EQ(got.stopped[0].code, kX11StreamDisplayGone);
}

TEST(X11Stream, ThePlatformsStreamLeavesTheFiltersWindowsOutOfEveryFrame) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  desk.pointer(1000, 1000);
  xcb_window_t below = desk.window(600, 100, 200, 200, 0x00c000, 4242);
  xcb_window_t host = desk.window(650, 150, 100, 100, 0xff0000, 4343);
  auto screen = makeX11ScreenCapture();
  auto content = screen->shareableContent(false, false);
  const Display* display = nullptr;
  for (const auto& d : content.displays)
    if (d.displayId == desk.monitor) display = &d;
  ASSERT_TRUE(display);
  ContentFilter filter = screen->makeFilter(*display, {Application{4343}}, {});
  StreamConfiguration c = config(Rect{600, 100, 200, 200}, 200, 200, 30);
  c.showsCursor = true;
  Running run(filter, c, true);
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  desk.repaint(below, 0x00c080);
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 2; }));
  for (auto& f : got.snapshot()) {
    if (f.status() != FrameStatus::Complete) continue;
    const Bitmap& b = *f.sample.imageBuffer;
    int red = 0;
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) red += pixel(b, x, y)[2] > 0x80;
    EXPECT_EQ(red, 0);
    // What lies beneath the host's window shows instead.
    EXPECT_EQ(pixel(b, 100, 100)[1], 0xc0);
  }
  // Drawing nowhere but beneath the host's window: only the frames show it.
  desk.repaintPart(below, 0x4000c0, 50, 50, 100, 100);
  EXPECT_TRUE(got.waitForBlue(100, 100, 0xc0));
  xcb_destroy_window(desk.c, host);
  xcb_destroy_window(desk.c, below);
  desk.sync();
}

TEST(X11Stream, OnlyDrawingInsideTheCapturedAreaMakesNewFrames) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  desk.pointer(1000, 1000);
  // One window across the area's corner, one beside it.
  xcb_window_t across = desk.window(150, 150, 300, 300, 0x404040);
  xcb_window_t beside = desk.window(500, 0, 100, 100, 0x404040);
  Running run(desk.filter(), config(Rect{0, 0, 200, 200}, 200, 200, 30), false);
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  struct Step {
    const char* what;
    std::function<void(std::uint32_t)> draw;
    bool frame;
  };
  const Step steps[] = {
      {"inside, part of the window across", [&](std::uint32_t rgb) { desk.repaintPart(across, rgb, 0, 0, 20, 20); },
       true},
      {"outside, the rest of the window across",
       [&](std::uint32_t rgb) { desk.repaintPart(across, rgb, 100, 100, 200, 200); }, false},
      {"the window beside", [&](std::uint32_t rgb) { desk.repaint(beside, rgb); }, false},
      // Drawing elsewhere first must not hide drawing inside that follows it.
      {"outside, then inside",
       [&](std::uint32_t rgb) {
         desk.repaintPart(across, rgb, 200, 200, 50, 50);
         desk.repaintPart(across, rgb, 10, 10, 20, 20);
       },
       true},
      {"inside again", [&](std::uint32_t rgb) { desk.repaintPart(across, rgb, 30, 30, 10, 10); }, true},
  };
  std::uint32_t rgb = 0x505050;
  for (const auto& step : steps) {
    for (int round = 0; round < 3; ++round) {
      int before = got.completeCount();
      step.draw(rgb += 0x010101);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (step.frame)
        EXPECT_TRUE(got.waitFor([&] { return got.completeCount() > before; }, 2)) << step.what;
      else
        EXPECT_EQ(got.completeCount(), before) << step.what;
    }
  }
  xcb_destroy_window(desk.c, across);
  xcb_destroy_window(desk.c, beside);
  desk.sync();
}

TEST(X11Stream, FramesOfTheWholeWidthAreReadStraightIntoSharedBuffersAndBecomeOpaquePictures) {
  Desktop desk;
  ASSERT_TRUE(desk.ok());
  desk.pointer(2000, 2000);
  const int w = desk.screen->width_in_pixels;
  xcb_window_t win = desk.window(0, 100, w, 50, 0x2080c0);
  Running run(desk.filter(), config(Rect{0, 80, double(w), 100}, w, 100, 30));
  auto& got = *run.collector;
  ASSERT_TRUE(got.waitFor([&] { return got.completeCount() >= 1; }));
  desk.repaint(win, 0xc08020);
  ASSERT_TRUE(got.waitForBlue(10, 40, 0x20));
  for (auto& f : got.snapshot()) {
    if (f.status() != FrameStatus::Complete) continue;
    const Bitmap& b = *f.sample.imageBuffer;
    // The server's memory, shared with us: no copy was made.
    EXPECT_NE(b.pixels.memory(), nullptr);
    EXPECT_TRUE(b.alphaIgnored);
    auto picture = clipvane::renderFrame(f.sample.imageBuffer);
    ASSERT_TRUE(picture);
    const std::uint8_t* above = pixel(*picture, 10, 10);
    const std::uint8_t* inside = pixel(*picture, w - 1, 40);
    EXPECT_EQ(above[3], 0xff);
    EXPECT_EQ(inside[3], 0xff);
    EXPECT_TRUE((inside[0] == 0x20 && inside[2] == 0xc0) || (inside[0] == 0xc0 && inside[2] == 0x20));
  }
  xcb_destroy_window(desk.c, win);
  desk.sync();
}

TEST(X11Stream, StreamDestinationLetterboxes) {
  struct Case {
    Rect source;
    int w, h;
    bool fit;
    PixelRect expected;
  };
  // The smaller of the two scales wins when fitting: 100 x 200 into 300 x 300 takes min(3, 1.5) =
  // 1.5, giving 150 x 300 with (300 - 150) / 2 = 75 columns left on each side. Equal aspects leave
  // no bands, and without fitting the picture is stretched over the whole frame.
  for (auto c : {Case{Rect{0, 0, 200, 100}, 300, 300, true, {0, 75, 300, 150}},
                 Case{Rect{0, 0, 100, 200}, 300, 300, true, {75, 0, 150, 300}},
                 Case{Rect{0, 0, 1920, 1080}, 1280, 720, true, {0, 0, 1280, 720}},
                 Case{Rect{0, 0, 200, 100}, 300, 300, false, {0, 0, 300, 300}}}) {
    PixelRect d = streamDestination(c.source, c.w, c.h, c.fit);
    EXPECT_EQ(d.x, c.expected.x);
    EXPECT_EQ(d.y, c.expected.y);
    EXPECT_EQ(d.width, c.expected.width);
    EXPECT_EQ(d.height, c.expected.height);
  }
}
