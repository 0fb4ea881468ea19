// The Wayland backend's own rules, without a desktop: which output a portal stream
// shows, how a display's picture is cropped and scaled, and how the screen-sharing
// grant is kept on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/Linux/Frames/FrameScaling.h"
#include "Platform/Linux/Wayland/PortalGrant.h"
#include "Platform/Linux/Wayland/StreamMatching.h"

using namespace clipvane::platform;
using namespace clipvane::platform::linux_impl;

namespace {

WaylandOutput output(const char* name, int x, int y, int w, int h, int pw = 0, int ph = 0) {
  WaylandOutput o;
  o.name = name;
  o.x = x;
  o.y = y;
  o.logicalWidth = w;
  o.logicalHeight = h;
  o.pixelWidth = pw ? pw : w;
  o.pixelHeight = ph ? ph : h;
  return o;
}

PortalStream stream(std::optional<std::pair<int, int>> position, std::optional<std::pair<int, int>> size) {
  PortalStream s;
  s.position = position;
  s.size = size;
  return s;
}

using P = std::pair<int, int>;

TEST(WaylandStreams, MatchedToOutputsBySizeAndTrustedPosition) {
  const std::vector<WaylandOutput> mixed{output("A", 0, 0, 1920, 1080), output("B", 1920, 0, 1280, 720)};
  const std::vector<WaylandOutput> alike{output("A", 0, 0, 1920, 1080), output("B", 1920, 0, 1920, 1080)};
  const std::vector<WaylandOutput> hidpi{output("A", 0, 0, 1280, 720, 2560, 1440)};
  const std::vector<WaylandOutput> shifted{output("A", 100, 0, 1920, 1080), output("B", 2020, 0, 1920, 1080)};
  struct Case {
    const char* what;
    const std::vector<WaylandOutput>* outputs;
    std::vector<PortalStream> streams;
    std::vector<int> expected;
    bool originTold = false;
  };
  const Case cases[] = {
      // wlroots says 0,0 for every output: the size alone tells them apart.
      {"sizes differ, position useless", &mixed, {stream(P{0, 0}, P{1280, 720})}, {1}},
      {"both shared", &mixed, {stream(P{0, 0}, P{1920, 1080}), stream(P{1920, 0}, P{1280, 720})}, {0, 1}},
      {"no output of that size", &mixed, {stream(P{0, 0}, P{800, 600})}, {-1}},
      {"no size told", &mixed, {stream(P{0, 0}, std::nullopt)}, {-1}},
      // Alike outputs: a real position names one, and the other stream gets the rest.
      {"alike, both shared", &alike, {stream(P{0, 0}, P{1920, 1080}), stream(P{1920, 0}, P{1920, 1080})}, {0, 1}},
      {"alike, second shared", &alike, {stream(P{1920, 0}, P{1920, 1080})}, {1}},
      // 0,0 could be either where the portal says it of every output: neither is
      // assumed; where positions are told, it is the output there.
      {"alike, only 0,0 shared", &alike, {stream(P{0, 0}, P{1920, 1080})}, {-1}},
      {"alike, 0,0 told", &alike, {stream(P{0, 0}, P{1920, 1080})}, {0}, true},
      {"alike, 0,0 told, none there", &shifted, {stream(P{0, 0}, P{1920, 1080})}, {-1}, true},
      {"alike, no position", &alike, {stream(std::nullopt, P{1920, 1080})}, {-1}},
      // Logical size (GNOME) or pixels (wlroots) of a scaled output.
      {"logical size", &hidpi, {stream(P{0, 0}, P{1280, 720})}, {0}},
      {"pixel size", &hidpi, {stream(P{0, 0}, P{2560, 1440})}, {0}},
      {"one output, two streams of it", &hidpi, {stream(P{0, 0}, P{1280, 720}), stream(P{0, 0}, P{1280, 720})}, {0, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(matchStreams(c.streams, *c.outputs, c.originTold), c.expected) << c.what;
}

Bitmap gradient(int w, int h) {
  Bitmap b = Bitmap::make(w, h, PixelLayout::BGRA, true);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = b.row(y) + x * 4;
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = 0x80;
      p[3] = 0;  // padding, as BGRx frames have it
    }
  return b;
}

TEST(WaylandFrames, CroppedToTheRegionInPixelsAndMadeOpaque) {
  const Bitmap display = gradient(200, 100);
  FrameScaler scaler;
  struct Case {
    const char* what;
    double scale;
    std::optional<Rect> source;
    int w, h;
    int expectW, expectH, firstX, firstY;  // the size and the source pixel at the top-left
  };
  const Case cases[] = {
      {"whole display", 1, std::nullopt, 0, 0, 200, 100, 0, 0},
      {"region, native size", 1, Rect{10, 20, 30, 40}, 0, 0, 30, 40, 10, 20},
      {"region of a scale-2 display", 2, Rect{10, 5, 30, 20}, 0, 0, 60, 40, 20, 10},
      {"region past the edge is cut", 1, Rect{190, 90, 20, 20}, 0, 0, 10, 10, 190, 90},
      {"asked size kept", 1, Rect{0, 0, 100, 50}, 100, 50, 100, 50, 0, 0},
  };
  for (const auto& c : cases) {
    auto out = cropAndScale(display, c.scale, c.source, c.w, c.h, scaler);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->width, c.expectW) << c.what;
    EXPECT_EQ(out->height, c.expectH) << c.what;
    EXPECT_EQ(out->row(0)[0], c.firstX) << c.what;
    EXPECT_EQ(out->row(0)[1], c.firstY) << c.what;
    EXPECT_EQ(out->row(out->height - 1)[std::size_t(out->width - 1) * 4 + 3], 255) << c.what;
  }
  EXPECT_FALSE(cropAndScale(display, 1, Rect{300, 0, 10, 10}, 0, 0, scaler)) << "outside the picture";

  // Scaled down by two: each pixel the average of its square.
  auto half = cropAndScale(display, 1, std::nullopt, 100, 50, scaler);
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->row(10)[20 * 4], 40.5, 1.5);
  EXPECT_NEAR(half->row(10)[20 * 4 + 1], 20.5, 1.5);
  EXPECT_EQ(half->row(10)[20 * 4 + 3], 255);

  // Into a letterboxed destination of a stream's buffer: only the destination is written.
  Bitmap into = Bitmap::make(300, 300, PixelLayout::BGRA, true);
  PixelRect dest = streamDestination(Rect{0, 0, 200, 100}, 300, 300, true);
  ASSERT_TRUE(cropAndScaleInto(display, 1, std::nullopt, into, dest, scaler));
  EXPECT_EQ(into.row(0)[3], 0);
  EXPECT_EQ(into.row(dest.y)[3], 255);
  EXPECT_FALSE(cropAndScaleInto(display, 1, std::nullopt, into, PixelRect{250, 0, 100, 100}, scaler));
}

class GrantStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clipvane-grant-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
  }
  std::string root;
};

TEST_F(GrantStore, FolderFromTheEnvironment) {
  EXPECT_EQ(stateFolder("/s", "/h"), "/s/clipvane");
  EXPECT_EQ(stateFolder(nullptr, "/h"), "/h/.local/state/clipvane");
  EXPECT_EQ(stateFolder("", "/h"), "/h/.local/state/clipvane");
  EXPECT_EQ(stateFolder("relative/state", "/h"), "/h/.local/state/clipvane") << "a relative value is ignored";
  EXPECT_EQ(stateFolder(nullptr, nullptr), "");
}

TEST_F(GrantStore, TokenKeptForTheUserAloneAndReplacedWhole) {
  PortalGrantStore store(stateFolder(nullptr, root.c_str()));
  EXPECT_FALSE(store.load());
  ASSERT_TRUE(store.save(PortalGrant{"0a1b2c3d-token", false}));
  EXPECT_EQ(mode(store.folder()), 0700u);
  EXPECT_EQ(mode(root + "/.local/state"), 0700u) << "missing parents are made private too";
  EXPECT_EQ(mode(store.path()), 0600u);
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.load()->restoreToken, "0a1b2c3d-token");
  EXPECT_FALSE(store.load()->marker);

  // Every Start hands out the next token; the last one is what is kept, and no
  // temporary file is left beside it.
  ASSERT_TRUE(store.save(PortalGrant{"next-token", false}));
  EXPECT_EQ(store.load()->restoreToken, "next-token");
  ASSERT_TRUE(store.save(PortalGrant{{}, true}));
  EXPECT_TRUE(store.load()->marker);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(store.folder())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  store.clear();
  EXPECT_FALSE(store.load());
}

TEST_F(GrantStore, LooseFolderTightenedAndBadTokensRefused) {
  std::string folder = root + "/state/clipvane";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  PortalGrantStore store(folder);
  for (const std::string& bad : std::vector<std::string>{"", "two words", "line\nbreak", std::string(513, 'a')})
    EXPECT_FALSE(store.save(PortalGrant{bad, false})) << bad;
  ASSERT_TRUE(store.save(PortalGrant{"t", false}));
  EXPECT_EQ(mode(folder), 0700u);

  // A file written by hand or damaged: nothing of it is taken for a grant.
  std::ofstream(store.path()) << "restore_token=has space\nsomething else\n";
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(PortalGrantStore("").save(PortalGrant{"t", false}));
}

}  // namespace
