// The Wayland desktop layer against a real headless sway (tests/harness/wayland_sway.py
// starts it: HEADLESS-1 1280x720 at 0,0 and HEADLESS-2 800x600 at scale 2 beside it)
// with native GTK windows of known colours. Stills are checked pixel for pixel against
// grim, the screencopy client every wlroots desktop has. Without that sway (the X11 run
// of the platform tests) every test here is skipped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Linux/Wayland/WaylandDesktop.h"
#include "Platform/Linux/Wayland/WaylandPixels.h"

using namespace clipvane::platform;
using namespace clipvane::platform::linux_impl;
using namespace std::chrono_literals;

namespace {

pid_t swayPid() {
  const char* pid = std::getenv("CLIPVANE_TEST_SWAY_PID");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}

#define NEEDS_SWAY()                                                             \
  if (swayPid() <= 0) GTEST_SKIP() << "no private sway (tests/harness/wayland_sway.py)"

// What a shell command prints, and whether it succeeded.
bool run(const std::string& command, std::string* out = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = std::move(text);
  return status == 0;
}

bool swaymsg(const std::string& command) {
  std::string out;
  return run("swaymsg '" + command + "' 2>&1", &out) && out.find("\"success\": false") == std::string::npos;
}

// An RGB picture as grim took it.
struct Rgb {
  int width = 0, height = 0;
  std::string bytes;
  std::uint32_t at(int x, int y) const {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 3 * (std::size_t(y) * width + x);
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
  }
};

Rgb grim(const std::string& output) {
  Rgb image;
  std::string ppm;
  if (!run("grim -t ppm -o " + output + " -", &ppm)) return image;
  int maxval = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &image.width, &image.height, &maxval, &used) != 3 || maxval != 255)
    return {};
  image.bytes = ppm.substr(std::size_t(used) + 1);
  if (image.bytes.size() != std::size_t(image.width) * image.height * 3) return {};
  return image;
}

std::uint32_t pixel(const Bitmap& b, int x, int y) {
  const std::uint8_t* p = b.row(y) + 4 * x;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// Pixels that differ from grim's still of the same output, or -1 when the sizes differ.
long differences(const Bitmap& ours, const Rgb& theirs) {
  if (ours.width != theirs.width || ours.height != theirs.height) return -1;
  long n = 0;
  for (int y = 0; y < ours.height; ++y)
    for (int x = 0; x < ours.width; ++x) n += pixel(ours, x, y) != theirs.at(x, y);
  return n;
}

bool allOpaque(const Bitmap& b) {
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x)
      if (b.row(y)[4 * x + 3] != 255) return false;
  return true;
}

// A native Wayland window of one colour (tests/clients/wl_solid_window.py); closed
// when the object goes.
struct SolidWindow {
  pid_t pid = -1;
  bool ready = false;
  SolidWindow(const std::string& appId, const std::string& colour) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("GDK_BACKEND", "wayland", 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      std::string script = std::string(CLIPVANE_TESTS_DIR) + "/clients/wl_solid_window.py";
      execl("/usr/bin/python3", "python3", script.c_str(), appId.c_str(), colour.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    char c;
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ready = line == "ready";
  }
  ~SolidWindow() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<WaylandOutput> outputNamed(WaylandDesktop& d, const std::string& name) {
  for (auto& o : d.outputs())
    if (o.name == name) return o;
  return std::nullopt;
}

std::optional<SwayWindow> windowOf(pid_t pid) {
  auto list = swayWindows();
  if (!list) return std::nullopt;
  for (auto& w : *list)
    if (w.pid == pid) return w;
  return std::nullopt;
}

// sway lays windows out a frame or so after it is told to: waits until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct Continue {
  ~Continue() { kill(swayPid(), SIGCONT); }
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(WaylandDesktop, DisplayIdsAreStableAndDistinctPerName) {
  // Stored settings name a display by this id: it must not change between versions.
  EXPECT_EQ(waylandDisplayId("HEADLESS-1"), 2675618608u);
  EXPECT_EQ(waylandDisplayId("Meta-0"), waylandDisplayId(std::string("Meta-") + "0"));
  std::vector<std::uint32_t> ids;
  for (const char* name : {"", "HEADLESS-1", "HEADLESS-2", "Meta-0", "Meta-1", "DP-1", "eDP-1", "HDMI-A-1"})
    ids.push_back(waylandDisplayId(name));
  for (auto id : ids) EXPECT_NE(id, 0u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Buffers as other compositors fill them: sway's pixman renderer only ever gives
// XRGB8888 top-down, which the tests against grim below cover.
TEST(WaylandPixels, ReadsEveryByteOrderRowOrderAndTransformAlike) {
  constexpr int w = 3, h = 2;
  constexpr std::size_t stride = 16;  // padded rows
  constexpr std::uint32_t kXRGB = 1, kARGB = 0, kXBGR = 0x34324258, kABGR = 0x34324241, kRGB565 = 0x36314752;
  // Every pixel distinct, so that any misplaced one shows; alpha 0 where there is one.
  auto fill = [&](bool bgrOrder, bool bottomUp) {
    std::vector<std::uint8_t> bytes(stride * h, 0xee);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t r = std::uint8_t(10 + x), g = std::uint8_t(20 + y), b = std::uint8_t(30 + 3 * y + x);
        std::uint8_t* p = bytes.data() + stride * (bottomUp ? h - 1 - y : y) + 4 * x;
        p[0] = bgrOrder ? r : b;
        p[1] = g;
        p[2] = bgrOrder ? b : r;
        p[3] = 0;
      }
    return bytes;
  };
  const auto plain = fill(false, false);
  auto normal = screencopyPicture({kXRGB, w, h, stride, false, 0, plain.data()});
  ASSERT_TRUE(normal);
  ASSERT_EQ(normal->width, w);
  EXPECT_EQ(normal->layout, PixelLayout::BGRA);
  EXPECT_EQ(pixel(*normal, 0, 0), 0x0a141eu);
  EXPECT_EQ(pixel(*normal, 2, 1), 0x0c1523u);
  EXPECT_TRUE(allOpaque(*normal));
  EXPECT_FALSE(screencopyPicture({kRGB565, w, h, stride, false, 0, plain.data()}));
  EXPECT_FALSE(screencopyPicture({kXRGB, w, h, 8, false, 0, plain.data()}));  // rows shorter than the width

  // The bytes as they stand are the picture only for B, G, R, padding, top row first,
  // the output not turned.
  struct Borrowed {
    std::uint32_t format;
    bool bottomUp;
    std::int32_t transform;
    std::size_t rowBytes;
    bool asTheyStand;
  } borrowed[] = {{kXRGB, false, 0, stride, true},  {kARGB, false, 0, stride, true}, {kXBGR, false, 0, stride, false},
                  {kABGR, false, 0, stride, false}, {kXRGB, true, 0, stride, false}, {kXRGB, false, 1, stride, false},
                  {kXRGB, false, 4, stride, false}, {kXRGB, false, 0, 8, false},     {kRGB565, false, 0, stride, false}};
  for (const auto& c : borrowed) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " bottom-up " << c.bottomUp << " transform "
                                    << c.transform << " row " << c.rowBytes);
    auto layout = screencopyLayout({c.format, w, h, c.rowBytes, c.bottomUp, c.transform, plain.data()});
    ASSERT_EQ(layout.has_value(), c.asTheyStand);
    if (!layout) continue;
    EXPECT_EQ(layout->width, w);
    EXPECT_EQ(layout->height, h);
    EXPECT_EQ(layout->bytesPerRow, stride);
    EXPECT_EQ(layout->layout, PixelLayout::BGRA);
    EXPECT_TRUE(layout->alphaIgnored);
    EXPECT_TRUE(layout->pixels.empty());
  }

  struct Case {
    std::uint32_t format;
    bool bgrOrder, bottomUp;
  } table[] = {{kARGB, false, false}, {kXBGR, true, false}, {kABGR, true, false}, {kXRGB, false, true},
               {kABGR, true, true}};
  for (std::int32_t transform = 0; transform < 8; ++transform) {
    const auto reference = screencopyPicture({kXRGB, w, h, stride, false, transform, plain.data()});
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->width, transformSwapsAxes(transform) ? h : w);
    EXPECT_TRUE(allOpaque(*reference));
    for (const auto& c : table) {
      SCOPED_TRACE(testing::Message() << "transform " << transform << " format " << c.format << " bottom-up "
                                      << c.bottomUp);
      const auto bytes = fill(c.bgrOrder, c.bottomUp);
      auto picture = screencopyPicture({c.format, w, h, stride, c.bottomUp, transform, bytes.data()});
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->pixels, reference->pixels);
    }
  }
}

TEST(WaylandDesktop, ListsOutputsWithNamesLogicalGeometryAndPixelSize) {
  NEEDS_SWAY();
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->hasScreencopy());
  struct Expected {
    const char* name;
    std::int32_t x, y, logicalWidth, logicalHeight, pixelWidth, pixelHeight;
  } table[] = {{"HEADLESS-1", 0, 0, 1280, 720, 1280, 720}, {"HEADLESS-2", 1280, 0, 400, 300, 800, 600}};
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    auto o = outputNamed(*d, e.name);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->x, e.x);
    EXPECT_EQ(o->y, e.y);
    EXPECT_EQ(o->logicalWidth, e.logicalWidth);
    EXPECT_EQ(o->logicalHeight, e.logicalHeight);
    EXPECT_EQ(o->pixelWidth, e.pixelWidth);
    EXPECT_EQ(o->pixelHeight, e.pixelHeight);
  }
  EXPECT_FALSE(d->broken());
}

TEST(WaylandDesktop, NoticesOutputsPluggedIn) {
  NEEDS_SWAY();
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  auto before = d->outputs();
  ASSERT_TRUE(swaymsg("create_output"));
  std::string added;
  ASSERT_TRUE(eventually([&] {
    for (auto& o : d->outputs())
      if (std::none_of(before.begin(), before.end(), [&](auto& b) { return b.name == o.name; })) added = o.name;
    return !added.empty();
  }));
  auto o = outputNamed(*d, added);
  ASSERT_TRUE(o);
  EXPECT_GT(o->pixelWidth, 0);
  EXPECT_GT(o->logicalWidth, 0);
  auto still = d->screencopy(added, false);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, o->pixelWidth);
  // sway 1.7 can neither unplug a headless output nor withdraw a disabled one's global,
  // so the other way is left to the unknown name.
  EXPECT_FALSE(d->screencopy("NO-SUCH-OUTPUT", false));
  // Out of the layout again for the tests that follow.
  EXPECT_TRUE(swaymsg("output " + added + " disable"));
  EXPECT_FALSE(d->broken());
}

TEST(WaylandDesktop, ScreencopyShowsWindowsAsGrimDoes) {
  NEEDS_SWAY();
  ASSERT_TRUE(swaymsg("focus output HEADLESS-1"));
  SolidWindow left("solid-left", "3366cc");
  ASSERT_TRUE(left.ready);
  ASSERT_TRUE(swaymsg("focus output HEADLESS-2"));
  SolidWindow right("solid-right", "cc6633");
  ASSERT_TRUE(right.ready);
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  struct Case {
    const char* output;
    pid_t pid;
    std::uint32_t colour;
  } table[] = {{"HEADLESS-1", left.pid, 0x3366cc}, {"HEADLESS-2", right.pid, 0xcc6633}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.output);
    auto o = outputNamed(*d, c.output);
    ASSERT_TRUE(o);
    std::optional<SwayWindow> w;
    ASSERT_TRUE(eventually([&] { return (w = windowOf(c.pid)).has_value(); }));
    for (bool withCursor : {false, true}) {
      auto still = d->screencopy(c.output, withCursor);
      ASSERT_TRUE(still);
      EXPECT_EQ(still->width, o->pixelWidth);
      EXPECT_EQ(still->height, o->pixelHeight);
      EXPECT_EQ(still->layout, PixelLayout::BGRA);
      // Borrowed from the buffer the compositor filled, the fourth bytes are its padding.
      EXPECT_TRUE(still->alphaIgnored || allOpaque(*still));
      // The window's middle, from global logical points to the output's pixels.
      const double scale = double(o->pixelWidth) / o->logicalWidth;
      const int mx = int((w->bounds.x + w->bounds.width / 2 - o->x) * scale);
      const int my = int((w->bounds.y + w->bounds.height / 2 - o->y) * scale);
      EXPECT_EQ(pixel(*still, mx, my), c.colour);
      EXPECT_EQ(differences(*still, grim(c.output)), 0);
    }
  }
}

TEST(WaylandDesktop, AStillKeptIsNeverOverwrittenByTheNext) {
  NEEDS_SWAY();
  ASSERT_TRUE(swaymsg("focus output HEADLESS-1"));
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  std::optional<Bitmap> first;
  {
    SolidWindow before("solid-before", "aa3377");
    ASSERT_TRUE(before.ready);
    ASSERT_TRUE(eventually([&] {
      first = d->screencopy("HEADLESS-1", false);
      return first && pixel(*first, 640, 360) == 0xaa3377;
    }));
  }
  // Kept while the screen changes, it still shows what it showed, and the next still
  // shows the change.
  SolidWindow after("solid-after", "33aa77");
  ASSERT_TRUE(after.ready);
  std::optional<Bitmap> second;
  ASSERT_TRUE(eventually([&] {
    second = d->screencopy("HEADLESS-1", false);
    return second && pixel(*second, 640, 360) == 0x33aa77;
  }));
  EXPECT_EQ(pixel(*first, 640, 360), 0xaa3377u);
  EXPECT_NE(first->pixels.data(), second->pixels.data());
  // Let go of, a still's buffer serves the next one, which is whole and current.
  first.reset();
  const std::uint8_t* held = second->pixels.data();
  second.reset();
  auto third = d->screencopy("HEADLESS-1", false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pixels.data(), held);
  EXPECT_EQ(differences(*third, grim("HEADLESS-1")), 0);
}

TEST(WaylandDesktop, ScreencopyUndoesTheOutputTransform) {
  NEEDS_SWAY();
  ASSERT_TRUE(swaymsg("focus output HEADLESS-2"));
  SolidWindow window("solid-turned", "22aa44");
  ASSERT_TRUE(window.ready);
  // A floating window off centre makes every turn and flip tell apart.
  ASSERT_TRUE(swaymsg("[app_id=solid-turned] floating enable, resize set 120 80, move position 1290 10"));
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  struct Case {
    const char* transform;
    bool turned;
  } table[] = {{"90", true}, {"180", false}, {"270", true}, {"flipped", false}, {"flipped-90", true},
               {"flipped-270", true}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.transform);
    ASSERT_TRUE(swaymsg(std::string("output HEADLESS-2 transform ") + c.transform));
    const int w = c.turned ? 600 : 800, h = c.turned ? 800 : 600;
    ASSERT_TRUE(eventually([&] {
      auto o = outputNamed(*d, "HEADLESS-2");
      return o && o->pixelWidth == w && o->pixelHeight == h && o->logicalWidth == w / 2;
    }));
    std::this_thread::sleep_for(100ms);
    auto still = d->screencopy("HEADLESS-2", false);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, w);
    EXPECT_EQ(differences(*still, grim("HEADLESS-2")), 0);
  }
  ASSERT_TRUE(swaymsg("output HEADLESS-2 transform normal"));
  EXPECT_TRUE(eventually([&] {
    auto o = outputNamed(*d, "HEADLESS-2");
    return o && o->pixelWidth == 800;
  }));
}

TEST(SwayWindows, ListsShownWindowsFrontToBackWithOwnerAndBounds) {
  NEEDS_SWAY();
  ASSERT_TRUE(swaymsg("focus output HEADLESS-1"));
  SolidWindow tiled("solid-tiled", "aa2222");
  SolidWindow floating("solid-floating", "2222aa");
  ASSERT_TRUE(swaymsg("focus output HEADLESS-2"));
  SolidWindow other("solid-other", "22aa22");
  ASSERT_TRUE(tiled.ready && floating.ready && other.ready);
  ASSERT_TRUE(swaymsg("[app_id=solid-floating] floating enable, resize set 300 200, move position 100 100"));
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  // One connection kept for all the lists below: each answer is sway's of the moment.
  SwayIpc kept;

  auto order = [](const std::vector<SwayWindow>& list, pid_t pid) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.pid == pid; });
    return it == list.end() ? -1 : int(it - list.begin());
  };
  std::vector<SwayWindow> list;
  ASSERT_TRUE(eventually([&] {
    auto l = swayWindows();
    if (!l) return false;
    list = *l;
    auto f = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.pid == floating.pid; });
    return f != list.end() && f->bounds.x >= 100 && f->bounds.x < 110 && order(list, other.pid) >= 0 &&
           order(list, tiled.pid) >= 0 && list.size() == 3;
  }));
  EXPECT_LT(order(list, floating.pid), order(list, tiled.pid));
  auto keptList = kept.windows();
  ASSERT_TRUE(keptList);
  EXPECT_EQ(keptList->size(), list.size());
  for (std::size_t i = 0; i < list.size() && i < keptList->size(); ++i) EXPECT_EQ((*keptList)[i].id, list[i].id);
  struct Case {
    pid_t pid;
    const char* appId;
    std::uint32_t colour;
    double minX, maxX;
  } table[] = {{tiled.pid, "solid-tiled", 0xaa2222, 0, 1280},
               {floating.pid, "solid-floating", 0x2222aa, 100, 1280},
               {other.pid, "solid-other", 0x22aa22, 1280, 1680}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.appId);
    auto w = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.pid == c.pid; });
    ASSERT_NE(w, list.end());
    EXPECT_EQ(w->appId, c.appId);
    EXPECT_NE(w->id, 0);
    EXPECT_GE(w->bounds.minX(), c.minX);
    EXPECT_LE(w->bounds.maxX(), c.maxX);
    EXPECT_GE(w->bounds.minY(), 0);
    EXPECT_LE(w->bounds.maxY(), 720);
    EXPECT_GT(w->bounds.width, 0);
    EXPECT_GT(w->bounds.height, 0);
    // What the window shows lies within its bounds: its colour in the middle, on the
    // output it is on.
    // (A moved window's new place shows a frame or two after the layout says so.)
    if (c.minX < 1280) {
      const int mx = int(w->bounds.x + w->bounds.width / 2), my = int(w->bounds.y + w->bounds.height / 2);
      EXPECT_TRUE(eventually([&] {
        auto still = d->screencopy("HEADLESS-1", false);
        return still && pixel(*still, mx, my) == c.colour;
      }));
    }
  }
  // The floating window: its title bar, border and content, as placed.
  auto f = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.pid == floating.pid; });
  EXPECT_EQ(f->bounds, (Rect{100, 100, 300, 200}));

  // Another workspace shown on HEADLESS-1 hides its windows; HEADLESS-2's stay.
  ASSERT_TRUE(swaymsg("focus output HEADLESS-1"));
  ASSERT_TRUE(swaymsg("workspace 9"));
  ASSERT_TRUE(eventually([&] {
    auto l = kept.windows();
    return l && order(*l, tiled.pid) < 0 && order(*l, floating.pid) < 0 && order(*l, other.pid) >= 0;
  }));
  ASSERT_TRUE(swaymsg("workspace 1"));

  // In a tabbed container only the chosen tab shows.
  ASSERT_TRUE(swaymsg("[app_id=solid-floating] floating disable"));
  ASSERT_TRUE(swaymsg("[app_id=solid-tiled] layout tabbed"));
  ASSERT_TRUE(swaymsg("[app_id=solid-tiled] focus"));
  EXPECT_TRUE(eventually([&] {
    auto l = kept.windows();
    return l && order(*l, tiled.pid) >= 0 && order(*l, floating.pid) < 0;
  }));
  ASSERT_TRUE(swaymsg("[app_id=solid-floating] focus"));
  EXPECT_TRUE(eventually([&] {
    auto l = kept.windows();
    return l && order(*l, tiled.pid) < 0 && order(*l, floating.pid) >= 0;
  }));
  // Full screen covers the rest of its workspace.
  ASSERT_TRUE(swaymsg("[app_id=solid-tiled] focus, layout splith"));
  ASSERT_TRUE(swaymsg("[app_id=solid-tiled] fullscreen enable"));
  EXPECT_TRUE(eventually([&] {
    auto l = kept.windows();
    return l && order(*l, tiled.pid) == 0 && order(*l, floating.pid) < 0 && order(*l, other.pid) >= 0;
  }));
  ASSERT_TRUE(swaymsg("[app_id=solid-tiled] fullscreen disable"));
}

TEST(SwayWindows, NotOnSwayIsNothing) {
  const char* saved = std::getenv("SWAYSOCK");
  std::string keep = saved ? saved : "";
  SwayIpc kept;
  unsetenv("SWAYSOCK");
  EXPECT_FALSE(swayWindows());
  EXPECT_FALSE(kept.windows());
  setenv("SWAYSOCK", "/nonexistent/sway-ipc.sock", 1);
  EXPECT_FALSE(swayWindows());
  EXPECT_FALSE(kept.windows());
  if (saved) setenv("SWAYSOCK", keep.c_str(), 1);
  else unsetenv("SWAYSOCK");
}

TEST(WaylandDesktop, FrozenCompositorNeverHangs) {
  NEEDS_SWAY();
  auto d = WaylandDesktop::open(500ms);
  ASSERT_TRUE(d);
  const auto count = d->outputs().size();
  ASSERT_GE(count, 2u);
  SwayIpc kept(500ms);
  ASSERT_TRUE(kept.windows());
  {
    ASSERT_EQ(kill(swayPid(), SIGSTOP), 0);
    Continue thaw;
    // Connections nobody accepts fill the compositor's queue: a blocking connect would
    // wait from then on.
    std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + std::getenv("WAYLAND_DISPLAY");
    std::vector<int> queued;
    bool full = false;
    for (int i = 0; i < 4096 && !full; ++i) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        full = errno == EAGAIN;
        close(fd);
        break;
      }
      queued.push_back(fd);
    }
    EXPECT_TRUE(full);
    struct Closer {
      std::vector<int>& fds;
      ~Closer() {
        for (int fd : fds) close(fd);
      }
    } closeQueued{queued};
    auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaylandDesktop::open(500ms));
    EXPECT_LT(seconds(t), 1.5);
    t = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaylandDesktop::open());  // the default bound, 2 s
    EXPECT_LT(seconds(t), 3.0);
    t = std::chrono::steady_clock::now();
    d->outputs();
    EXPECT_LT(seconds(t), 2.0);
    t = std::chrono::steady_clock::now();
    EXPECT_FALSE(d->screencopy("HEADLESS-1", false));
    EXPECT_LT(seconds(t), 2.0);
    t = std::chrono::steady_clock::now();
    EXPECT_FALSE(swayWindows(500ms));
    EXPECT_LT(seconds(t), 2.0);
    t = std::chrono::steady_clock::now();
    EXPECT_FALSE(kept.windows());
    EXPECT_LT(seconds(t), 2.0);
    // Frozen is not gone.
    EXPECT_FALSE(d->broken());
  }
  // Thawed, the same connection answers again.
  EXPECT_TRUE(eventually([&] { return d->outputs().size() == count; }));
  EXPECT_TRUE(d->screencopy("HEADLESS-1", false));
  EXPECT_TRUE(swayWindows());
  // The kept connection that timed out is made anew: no late answer is taken for a new one.
  EXPECT_TRUE(kept.windows());
  EXPECT_TRUE(kept.windows());
  EXPECT_FALSE(d->broken());
}

// Ends its compositor: run on a sway of its own (CLIPVANE_TEST_SWAY_DISPOSABLE=1).
TEST(WaylandDesktopLoss, CompositorGoneBreaksTheConnection) {
  NEEDS_SWAY();
  if (!std::getenv("CLIPVANE_TEST_SWAY_DISPOSABLE")) GTEST_SKIP() << "needs a sway of its own";
  auto d = WaylandDesktop::open();
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->broken());
  SwayIpc kept;
  ASSERT_TRUE(kept.windows());
  ASSERT_EQ(kill(swayPid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    d->outputs();
    return d->broken();
  }));
  EXPECT_FALSE(d->screencopy("HEADLESS-1", false));
  EXPECT_FALSE(WaylandDesktop::open());
  EXPECT_FALSE(swayWindows());
  EXPECT_FALSE(kept.windows());
}
