// Resolving the display and filter, the screenshot's size, listing and failure rules,
// and the worker's line reading, on the scripted screen and the virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Capture/Screenshot.h"
#include "Capture/ShareableDisplay.h"
#include "FrontEnd/WorkerLoop.h"
#include "Protocol/Errors.h"
#include "fakes/FakePngWriter.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/VirtualDispatcher.h"

namespace clipvane {
namespace {

using platform::Application;
using platform::Rect;
using platform::Window;
using platform::WindowDescription;

// Holds the fakes that a screenshot runs on and collects the events it sends. The screen is built
// on the same dispatcher that the platform gets, so that both follow one virtual clock. The
// process id in the output path keeps test processes that run side by side out of each other's
// folder.
struct Screenshot : ::testing::Test {
  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>();
  std::shared_ptr<fakes::FakeScreenCapture> screen = std::make_shared<fakes::FakeScreenCapture>(dispatcher);
  std::shared_ptr<fakes::FakePngWriter> png = std::make_shared<fakes::FakePngWriter>();
  platform::Platform platform;
  std::vector<Event> events;
  const std::int32_t self = ownProcessId();
  std::string out = testing::TempDir() + "clipvane-shot-" + std::to_string(getpid()) + "/x.png";

  void SetUp() override {
    platform.dispatcher = dispatcher;
    platform.screen = screen;
    platform.png = png;
    screen->addDisplay(7, Rect{0, 0, 1440, 900}, 2.0);
  }
  // Removes the folder around the output path, not just the picture, because taking a screenshot
  // creates that folder.
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(out).parent_path()); }
  void take(std::uint32_t display = 7, std::int32_t exclude = 10, std::set<std::uint32_t> including = {}) {
    screenshot(platform, display, out, exclude, including, false, [this](const Event& e) { events.push_back(e); });
  }
  // Turns whatever the screenshot throws into its description. When nothing is thrown the result
  // reads "none", so a missing failure shows up as a wrong domain or message instead of passing
  // unnoticed.
  platform::ErrorInfo failure(std::uint32_t display = 7) {
    try {
      take(display);
    } catch (...) {
      return describeError(std::current_exception());
    }
    return {"none", 0, ""};
  }
};

TEST_F(Screenshot, PermissionIsCheckedBeforeAnyContentIsAsked) {
  screen->access = false;
  // Display 99 does not exist either, so the permission error also shows which check comes first.
  EXPECT_THROW(shareableDisplay(platform, 99, 1, {}), ScreenPermissionRequired);
  EXPECT_EQ(screen->contentCalls, 0);
}

TEST_F(Screenshot, AMissingDisplayAndContentErrors) {
  EXPECT_EQ(failure(8).description, "所选显示器已断开，请重新选择屏幕。");
  // This content error must come out under the same code as a missing permission, not as a general
  // failure with the platform's text.
  screen->contentError = platform::ErrorInfo{"SCStreamErrorDomain", -3801, "declined"};
  try {
    take();
    FAIL();
  } catch (...) {
    EXPECT_EQ(errorEvent(std::current_exception())["code"], "SCREEN_PERMISSION_REQUIRED");
  }
}

TEST_F(Screenshot, ExcludesTheHostAndItselfAndExceptsOnlyHostWindows) {
  // Application 10 plays the host and 20 a bystander. Of the ids 1, 2, 3, 4, 5 and 99 in the first
  // case, only 1 and 5 are excepted: 2 belongs to the bystander, 3 to the tool itself, 4 has no
  // owner and 99 no window. Window 6 is the host's but was not asked for, so it stays excluded.
  screen->content.applications = {Application{10}, Application{self}, Application{20}};
  screen->content.windows = {Window{1, Application{10}}, Window{2, Application{20}}, Window{3, Application{self}},
                             Window{4, std::nullopt}, Window{5, Application{10}}, Window{6, Application{10}}};
  struct Case {
    std::int32_t excluding;
    std::set<std::uint32_t> including;
    std::vector<std::int32_t> excluded;
    std::vector<std::uint32_t> excepted;
  } cases[] = {
      {10, {1, 2, 3, 4, 5, 99}, {10, self}, {1, 5}},
      {10, {}, {10, self}, {}},
      {30, {1, 2}, {self}, {}},  // a process without windows: only the tool itself
  };
  for (const auto& c : cases) {
    auto r = shareableDisplay(platform, 7, c.excluding, c.including);
    std::vector<std::int32_t> excluded;
    for (const auto& a : r.filter.excludedApplications) excluded.push_back(a.processId);
    std::vector<std::uint32_t> excepted;
    for (const auto& w : r.filter.exceptedWindows) excepted.push_back(w.windowId);
    EXPECT_EQ(excluded, c.excluded);
    EXPECT_EQ(excepted, c.excepted);
    EXPECT_EQ(r.display.displayId, 7u);
  }
}

// A desktop that cannot leave windows out refuses a capture only when the host has
// something there that would show.
TEST_F(Screenshot, WhereWindowsCannotBeLeftOutTheHostsWindowsRefuseTheCapture) {
  screen->capabilitiesAnswer = platform::CaptureCapabilities{false, true, "wayland"};
  screen->content.applications = {Application{10}, Application{self}, Application{20}};
  auto owned = [](std::int64_t pid, Rect bounds) {
    WindowDescription w;
    w.ownerPid = pid;
    w.bounds = bounds;
    return w;
  };
  struct Case {
    const char* what;
    bool listsWindows;
    std::int32_t excluding;
    std::vector<WindowDescription> windows;
    std::optional<Rect> area;  // display-local points; none = the whole display
    bool refused;
  } cases[] = {
      {"no window list: a running host is refused", false, 10, {}, std::nullopt, true},
      {"no window list: nothing to leave out", false, 0, {}, std::nullopt, false},
      {"no window list: a negative pid leaves nothing out", false, -1, {}, std::nullopt, false},
      {"no window list: the tool itself", false, self, {}, std::nullopt, false},
      {"no window list: a process that is not running", false, 30, {}, std::nullopt, false},
      {"a host window on the display", true, 10, {owned(10, Rect{100, 100, 400, 300})}, std::nullopt, true},
      {"only other processes' windows", true, 10, {owned(20, Rect{100, 100, 400, 300})}, std::nullopt, false},
      {"a host window on another display", true, 10, {owned(10, Rect{1500, 0, 400, 300})}, std::nullopt, false},
      {"a host window touching the display's edge", true, 10, {owned(10, Rect{1440, 0, 400, 300})}, std::nullopt,
       false},
      {"a host window outside the scrolled region", true, 10, {owned(10, Rect{900, 600, 200, 200})},
       Rect{0, 0, 400, 400}, false},
      {"a host window over the scrolled region", true, 10, {owned(10, Rect{300, 300, 200, 200})},
       Rect{0, 0, 400, 400}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen->capabilitiesAnswer.listsWindows = c.listsWindows;
    screen->windows = c.windows;
    if (c.refused) {
      try {
        shareableDisplay(platform, 7, c.excluding, {}, c.area);
        ADD_FAILURE() << "not refused";
      } catch (...) {
        Event e = errorEvent(std::current_exception());
        EXPECT_EQ(e["code"], "WINDOW_EXCLUSION_UNSUPPORTED");
        EXPECT_EQ(e["message"], kWindowExclusionUnsupportedMessage);
      }
    } else {
      EXPECT_NO_THROW(shareableDisplay(platform, 7, c.excluding, {}, c.area));
    }
  }
  // Where the desktop can leave windows out, nothing changes.
  screen->capabilitiesAnswer = platform::CaptureCapabilities{};
  screen->windows = {owned(10, Rect{100, 100, 400, 300})};
  EXPECT_NO_THROW(shareableDisplay(platform, 7, 10, {}));
}

TEST_F(Screenshot, TakesTheFullPixelSize) {
  // The size is points times scale, rounded to the nearest pixel and never below 1: 1000.5 gives
  // 1001, 10.25 gives 10, 333.3 x 1.5 = 499.95 gives 500, and 0.2 x 1.5 = 0.3 would round to 0 but
  // gives 1.
  struct Case {
    Rect frame;
    double scale;
    std::int64_t w, h;
  } cases[] = {
      {{0, 0, 1440, 900}, 2.0, 2880, 1800},
      {{0, 0, 1000.5, 10.25}, 1.0, 1001, 10},
      {{0, 0, 333.3, 0.2}, 1.5, 500, 1},
  };
  for (const auto& c : cases) {
    // SetUp has already added a display 7; without clearing, two displays would share the id.
    screen->content.displays.clear();
    screen->addDisplay(7, c.frame, c.scale);
    take();
    const auto& conf = screen->captureConfigurations.back();
    EXPECT_EQ(conf.width, c.w);
    EXPECT_EQ(conf.height, c.h);
    EXPECT_FALSE(conf.showsCursor);
    EXPECT_FALSE(conf.sourceRect);
    EXPECT_EQ(events.back()["width"], c.w);
    EXPECT_EQ(events.back()["height"], c.h);
  }
  EXPECT_EQ(events.back()["path"], out);
  EXPECT_EQ(png->paths.back(), out);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(out).parent_path()));
}

TEST_F(Screenshot, ListsTheVisibleWindowsByTheRules) {
  screen->content.displays.clear();
  // The origin is not zero, so that the test can tell global window positions from the
  // display-relative ones in the listing: x = 150 becomes 50 and y = 100 becomes 50.
  screen->addDisplay(7, Rect{100, 50, 1000, 800}, 1.0);
  auto win = [](std::int64_t pid, std::int64_t number, std::int64_t layer, double alpha, Rect b) {
    WindowDescription d;
    d.ownerPid = pid;
    d.number = number;
    d.layer = layer;
    d.alpha = alpha;
    d.bounds = b;
    return d;
  };
  // Window 9 has no layer and window 10 an owner id too large for 32 bits. Both would otherwise
  // qualify, so their absence from the result comes from that one property.
  WindowDescription noLayer = win(20, 9, 0, 1, {200, 100, 100, 100});
  noLayer.layer.reset();
  WindowDescription hugePid = win(20, 10, 0, 1, {200, 100, 100, 100});
  hugePid.ownerPid = std::int64_t(1) << 40;
  // The display spans x from 100 to 1100 and y from 50 to 850. Window 2 is cut to 1100 - 1000 =
  // 100 by 850 - 600 = 250. Window 4 shows 1100 - 1098 = 2 points and is dropped, while window 12
  // shows 3 and stays.
  screen->windows = {
      win(20, 1, 0, 1, {150, 100, 300, 200}),      // kept whole
      win(20, 2, 0, 1, {1000, 600, 300, 400}),     // partly off: visible part
      win(20, 3, 0, 1, {200, 100, 23, 100}),       // too narrow
      win(20, 4, 0, 1, {1098, 100, 100, 100}),     // 2 points visible
      win(20, 5, 0, 0, {200, 100, 100, 100}),      // transparent
      win(20, 6, 3, 1, {200, 100, 100, 100}),      // above other windows
      win(10, 7, 0, 1, {200, 100, 100, 100}),      // host, not kept
      win(10, 8, 25, 1, {300, 200, 100, 100}),     // host, kept, any layer
      noLayer, hugePid,
      win(self, 11, 0, 1, {200, 100, 100, 100}),   // the tool itself
      win(20, 12, 0, 1, {1097, 100, 100, 100}),    // 3 points visible
  };
  take(7, 10, {8});
  // The result keeps the order in which the screen listed the windows.
  Json expected = Json::array({
      Json{{"id", 1}, {"bounds", Json{{"x", 50}, {"y", 50}, {"width", 300}, {"height", 200}}}},
      Json{{"id", 2}, {"bounds", Json{{"x", 900}, {"y", 550}, {"width", 100}, {"height", 250}}}},
      Json{{"id", 8}, {"bounds", Json{{"x", 200}, {"y", 150}, {"width", 100}, {"height", 100}}}},
      Json{{"id", 12}, {"bounds", Json{{"x", 997}, {"y", 50}, {"width", 3}, {"height", 100}}}},
  });
  EXPECT_EQ(events.back()["windows"], expected);
  EXPECT_EQ(screen->windowListOptions, std::vector<std::uint32_t>{17});
  for (const char* key : {"contentMs", "windowsMs", "captureMs", "encodeWriteMs"})
    EXPECT_GE(events.back()["timings"][key].get<double>(), 0.0) << key;
}

TEST_F(Screenshot, FailuresWaitForTheListingAndKeepTheirMessages) {
  struct Case {
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {[&] { png->status = platform::PngWriteStatus::CannotCreate; }, "无法创建截图文件，请检查保存位置。"},
      {[&] { png->status = platform::PngWriteStatus::CannotFinalize; }, "截图保存失败。"},
      {[&] { screen->captureError = platform::ErrorInfo{"ClipvaneX11", 4, "画面读取失败"}; }, "画面读取失败"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case set, or the failed write status would still stand when the
    // capture error is tried.
    png->status = platform::PngWriteStatus::Written;
    screen->captureError.reset();
    screen->windowListOptions.clear();
    c.arrange();
    EXPECT_EQ(failure().description, c.message);
    EXPECT_EQ(screen->windowListOptions.size(), 1u);  // the listing ran to its end
    // Nothing may be left waiting on the dispatcher after a failure, since later work would run
    // against a screenshot that has already ended.
    EXPECT_TRUE(dispatcher->idle());
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(Screenshot, AFolderThatCannotBeMadeIsThePlatformsError) {
  std::string file = testing::TempDir() + "clipvane-file-" + std::to_string(getpid());
  // A plain file now stands where the output folder should be, so creating the folder must fail,
  // and that has to happen before the PNG writer is called.
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  out = file + "/x.png";
  auto e = failure();
  std::remove(file.c_str());
  EXPECT_EQ(e.domain, "NSCocoaErrorDomain");
  EXPECT_NE(e.description.find("无法创建文件夹"), std::string::npos);
  EXPECT_TRUE(png->paths.empty());
  // Points back at the usual folder, which is the one TearDown is meant to remove.
  out = testing::TempDir() + "clipvane-shot-" + std::to_string(getpid()) + "/x.png";
}

}  // namespace
}  // namespace clipvane
