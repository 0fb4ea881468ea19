// The compositor on a real X server (the private Xvfb of the platform tests) with the
// tests' own X client: excluded windows leave no pixel, what lies beneath shows once
// its client has painted it, and with neither a painted nor a valid pixel the root
// background shows instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Linux/X11/X11Compositor.h"

using namespace clipvane::platform;
using namespace clipvane::platform::linux_impl;

namespace {

std::string testwinPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? std::size_t(n) : 0);
  return exe.substr(0, exe.rfind('/')) + "/tests/testwin";
}

// A testwin process; stopped when the object goes.
struct TestWindow {
  pid_t pid = -1;
  int stdinFd = -1;
  std::uint32_t id = 0;
  explicit TestWindow(std::vector<std::string> args) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      std::string path = testwinPath();
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdinFd = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "ready %x", &id);
    if (f) fclose(f);
  }
  ~TestWindow() {
    if (stdinFd >= 0) close(stdinFd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::uint32_t pixel(const Bitmap& b, int x, int y) {
  const std::uint8_t* p = b.row(y) + 4 * x;
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

std::uint32_t firstDisplay(X11Compositor& comp) { return comp.connection().monitors().at(0).name; }

}  // namespace

TEST(X11Compositor, LeavesOutExcludedWindowsAndShowsWhatIsBeneath) {
  // Beneath: one window with a background pixel, one whose client paints only on
  // Expose. Above both: a window of the excluded process.
  TestWindow withPixel({"--geometry", "300x200+50+50", "--color", "00ff00", "--pid", "1111"});
  TestWindow painted({"--geometry", "300x200+400+50", "--color", "0000ff", "--pid", "1111", "--no-background"});
  TestWindow never({"--geometry", "300x200+750+50", "--color", "ffff00", "--pid", "1111", "--no-background",
                    "--never-paint"});
  TestWindow host({"--geometry", "1000x100+100+100", "--color", "ff0000", "--pid", "2222"});
  ASSERT_NE(withPixel.id, 0u);
  ASSERT_NE(host.id, 0u);
  auto comp = X11Compositor::open();
  ASSERT_TRUE(comp);
  comp->setExclusion(CompositorExclusion{{2222}, {}});
  comp->settle(0.5);
  auto d = comp->display(firstDisplay(*comp));
  ASSERT_TRUE(d);
  auto image = comp->render(d->id, std::nullopt, d->width, d->height, false);
  ASSERT_TRUE(image);
  int red = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) red += pixel(*image, x, y) == 0xff0000;
  EXPECT_EQ(red, 0);
  EXPECT_EQ(pixel(*image, 200, 150), 0x00ff00u);  // beneath the host, background pixel
  EXPECT_EQ(pixel(*image, 550, 150), 0x0000ffu);  // beneath the host, painted on Expose
  EXPECT_EQ(pixel(*image, 60, 60), 0x00ff00u);
  // Never painted and covered at connection time: not the host's red, whatever it is.
  EXPECT_NE(pixel(*image, 900, 150), 0xff0000u);

  // Included: the same host window shows.
  comp->setExclusion(CompositorExclusion{{2222}, {host.id}});
  const std::uint8_t* firstMemory = image->pixels.data();
  image.reset();
  auto again = comp->render(d->id, std::nullopt, d->width, d->height, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(pixel(*again, 200, 150), 0xff0000u);
  // Composed straight into memory shared with the server, and the same memory again
  // once the first picture let go of it.
  EXPECT_NE(again->pixels.memory(), nullptr);
  EXPECT_EQ(again->pixels.data(), firstMemory);

  // A source rectangle scaled to half size.
  auto half = comp->render(d->id, Rect{50, 50, 300, 200}, 150, 100, false);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 150);
  EXPECT_EQ(pixel(*half, 5, 5), 0x00ff00u);
}

TEST(X11Compositor, ServerPaintedBackgroundsAreValidAtOnce) {
  TestWindow withPixel({"--geometry", "300x200+50+400", "--color", "00ff00", "--pid", "1111", "--never-paint"});
  TestWindow host({"--geometry", "300x100+100+450", "--color", "ff0000", "--pid", "2222"});
  auto comp = X11Compositor::open();
  ASSERT_TRUE(comp);
  comp->setExclusion(CompositorExclusion{{2222}, {}});
  auto d = comp->display(firstDisplay(*comp));
  auto image = comp->render(d->id, std::nullopt, d->width, d->height, false);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixel(*image, 200, 500), 0x00ff00u);
}

TEST(X11Compositor, WindowsWithTheExclusionPropertyAreAlwaysLeftOut) {
  TestWindow below({"--geometry", "200x200+100+600", "--color", "00ff00"});
  TestWindow panel({"--geometry", "100x100+150+650", "--color", "ff00ff", "--exclude-property"});
  auto comp = X11Compositor::open();
  ASSERT_TRUE(comp);
  comp->settle(2.0);
  auto d = comp->display(firstDisplay(*comp));
  auto image = comp->render(d->id, std::nullopt, d->width, d->height, false);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixel(*image, 200, 700), 0x00ff00u);
}
