// The drop panel's visibility rule and the module's side of incoming drops, on fakes
// and a virtual clock: what the panel offers itself for, file references, image
// data and file promises with their limits, time-out, generation and capacity rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"
#include "stack/Module/StackModule.h"
#include "stack/Panel/DropPanel.h"

namespace clipvane::stack {
namespace {

using fakes::strings;

class StackDropTest : public ::testing::Test {
 protected:
  // The members' default initialisers have run before this body, so the fakes exist when the
  // platform is filled in. The tests keep their own pointers to them and steer the module through
  // those.
  StackDropTest() {
    StackPlatform platform;
    platform.dispatcher = dispatcher;
    platform.mainQueue = dispatcher->makeQueue("main");
    platform.desktop = desktop;
    platform.files = files;
    module = std::make_unique<StackModule>(platform);
    // Two screens side by side, the primary one on the left.
    desktop->screenList = {{0, 0, 1200, 1000}, {1200, 0, 1200, 1000}};
    // Starts with drops on and room for five files. The module records no events before its first
    // configure, so without this call poll() would stay empty.
    configure(R"({"enabled":true,"available":5})");
  }

  void configure(const std::string& text) { ASSERT_FALSE(module->configure(strings({text}).args()).thrown); }
  std::vector<nlohmann::json> poll() {
    return nlohmann::json::parse(module->poll({}).text).get<std::vector<nlohmann::json>>();
  }
  // A drag under way: the button went down after the pasteboard changed hands.
  void startDrag(std::vector<std::string> types, StackPoint at) {
    desktop->buttonDown = false;
    poll();
    desktop->buttonDown = true;
    desktop->changeCount += 1;
    desktop->types = std::move(types);
    desktop->pointer = at;
  }
  // Drops `drag` and remembers how the source was answered.
  // The last "poll" showed the panel for the drag the pasteboard holds.
  void drop(const std::shared_ptr<fakes::FakeDragInfo>& drag) {
    module->state().panelShownForCount = desktop->changeCount;
    module->dropHandler().performDrop(drag, [this](bool taken) { answers.push_back(taken); });
  }
  std::shared_ptr<fakes::FakeDragInfo> dragOf(std::vector<std::string> types) {
    auto drag = std::make_shared<fakes::FakeDragInfo>();
    drag->offered = std::move(types);
    drag->at = {1300, 40};
    return drag;
  }
  static StackDragData bytes(std::size_t n) { return {std::nullopt, std::vector<std::uint8_t>(n, 7)}; }
  std::vector<std::string> notices(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e["kind"] == "notice") out.push_back(e["message"]);
    }
    return out;
  }

  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>(1000);
  std::shared_ptr<fakes::FakeStackDesktop> desktop = std::make_shared<fakes::FakeStackDesktop>();
  std::shared_ptr<fakes::FakeStackFiles> files = std::make_shared<fakes::FakeStackFiles>();
  std::unique_ptr<StackModule> module;
  // One entry per answer, true for a drop that was taken. Tests with several drops clear it
  // between cases or look at the last entry.
  std::vector<bool> answers;
};

TEST_F(StackDropTest, ThePanelShowsInTheCornerOfTheScreenUnderTheDrag) {
  // One fitting type is enough, even behind plain text. The pointer is 10 points from the right
  // edge of the second screen, which spans x from 1200 to 2400.
  startDrag({"text/plain", kTypeFileUrl}, {2390, 5});
  poll();
  ASSERT_TRUE(desktop->panel);
  EXPECT_TRUE(desktop->panel->shown);
  // The panel sits flush in the top right corner: 2400 - 240 = 2160. On the first screen the same
  // sum gives 1200 - 240 = 960.
  EXPECT_EQ(desktop->panel->frame, (StackRect{2160, 0, 240, 188}));
  desktop->pointer = {1190, 100};
  poll();
  EXPECT_EQ(desktop->panel->frame, (StackRect{960, 0, 240, 188})) << "it follows to the first screen's corner";
  // The middle of the first screen is away from its corner, so the panel goes although the drag is
  // still running.
  desktop->pointer = {600, 500};
  poll();
  EXPECT_FALSE(desktop->panel->shown);
  desktop->pointer = {2390, 5};
  desktop->buttonDown = false;
  // Raised together with the release, so that the check of the idle count below can tell a fresh
  // reading from the one startDrag() left behind.
  desktop->changeCount += 1;
  poll();
  EXPECT_FALSE(desktop->panel->shown) << "released: hidden";
  EXPECT_EQ(module->state().idlePasteboardCount, desktop->changeCount);
  EXPECT_EQ(desktop->panelsMade, 1) << "one panel for the process";
}

TEST_F(StackDropTest, ThePanelStaysHiddenWithoutAFreshDragOfDropContent) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a press without a drag", [&] { desktop->changeCount -= 1; }},
      {"plain text only", [&] { desktop->types = {"text/plain", "UTF8_STRING"}; }},
      {"drops switched off", [&] { configure(R"({"enabled":false,"available":5})"); }},
      {"a drag-out under way", [&] { module->dragOut().state().draggingOut = true; }},
      {"outside every corner", [&] { desktop->pointer = {2000, 300}; }},
      {"no screens", [&] { desktop->screenList.clear(); }},
  };
  for (const Case& c : cases) {
    configure(R"({"enabled":true,"available":5})");
    module->dragOut().state().draggingOut = false;
    desktop->screenList = {{0, 0, 1200, 1000}, {1200, 0, 1200, 1000}};
    startDrag({kTypePng}, {2390, 5});
    c.arrange();
    poll();
    EXPECT_TRUE(!desktop->panel || !desktop->panel->shown) << c.what;
  }
}

TEST_F(StackDropTest, ADragSeenOnlyInACornerShowsThePanelWhileItIsThere) {
  // A native drag of a Wayland session: the button looks up, the pointer stands
  // elsewhere, only the corner's windows know where the drag is.
  desktop->changeCount += 1;
  desktop->types = {kTypeFileUrl};
  desktop->pointer = {10, 900};
  desktop->cornerDrag = StackPoint{2300, 90};
  poll();
  ASSERT_TRUE(desktop->panel);
  EXPECT_TRUE(desktop->panel->shown);
  EXPECT_EQ(desktop->panel->frame, (StackRect{2160, 0, 240, 188}));
  EXPECT_EQ(module->state().panelShownForCount, desktop->changeCount) << "this drag may drop";
  desktop->cornerDrag.reset();
  poll();
  EXPECT_FALSE(desktop->panel->shown) << "gone from the corner";

  const std::pair<const char*, std::function<void()>> cases[] = {
      {"plain text only", [&] { desktop->types = {"text/plain"}; }},
      {"drops switched off", [&] { configure(R"({"enabled":false,"available":5})"); }},
      {"a drag-out under way", [&] { module->dragOut().state().draggingOut = true; }},
      {"no screen's corner there", [&] { desktop->cornerDrag = StackPoint{1500, 600}; }},
  };
  for (const auto& [what, arrange] : cases) {
    configure(R"({"enabled":true,"available":5})");
    module->dragOut().state().draggingOut = false;
    desktop->types = {kTypePng};
    desktop->cornerDrag = StackPoint{2300, 90};
    arrange();
    poll();
    EXPECT_FALSE(desktop->panel->shown) << what;
  }
}

TEST_F(StackDropTest, DragsAreAcceptedOnlyWhenTheyCanBeTaken) {
  StackDropHandler& view = module->dropHandler();
  EXPECT_EQ(view.caption(), kCaptionReady);
  EXPECT_FALSE(view.acceptsDrag({kTypeFileUrl})) << "no panel shown";
  module->state().panelShownForCount = desktop->changeCount;
  for (const char* type : {kTypeFileUrl, kTypePng, kTypeTiff, kTypeJpeg, kTypeWebp, kTypeHeic, kTypeHeif, kTypeGif,
                           kTypeFilePromise}) {
    EXPECT_TRUE(view.acceptsDrag({"text/plain", type})) << type;
  }
  EXPECT_FALSE(view.acceptsDrag({"text/plain", "application/octet-stream"}));
  configure(R"({"enabled":true,"available":0})");
  EXPECT_EQ(view.caption(), kCaptionFull);
  EXPECT_FALSE(view.acceptsDrag({kTypePng})) << "a full stack shows the panel but takes nothing";
  auto full = dragOf({kTypePng});
  drop(full);
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_TRUE(full->reads.empty());
  EXPECT_TRUE(poll().empty());
}

TEST_F(StackDropTest, OnlyTheDragThePanelIsShownForMayDrop) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"the panel hidden", [&] { module->state().panelShownForCount.reset(); }},
      {"another drag since the poll", [&] { desktop->changeCount += 1; }},
      {"hidden by the module", [&] { module->orderPanelOut(); }},
  };
  for (const Case& c : cases) {
    startDrag({kTypeFileUrl}, {2390, 5});
    poll();
    ASSERT_EQ(module->state().panelShownForCount, desktop->changeCount) << c.what;
    c.arrange();
    auto drag = dragOf({kTypeFileUrl});
    EXPECT_FALSE(module->dropHandler().acceptsDrag({kTypeFileUrl})) << c.what;
    module->dropHandler().performDrop(drag, [this](bool taken) { answers.push_back(taken); });
    EXPECT_EQ(answers, std::vector<bool>{false}) << c.what;
    EXPECT_TRUE(drag->reads.empty()) << c.what;
    EXPECT_TRUE(poll().empty()) << c.what;
    answers.clear();
  }
}

TEST_F(StackDropTest, DropFoldersRecordTheirOwnerAndAbandonedOnesAreSweptAtTheFirstConfigure) {
  auto drag = dragOf({kTypePng});
  drop(drag);
  ASSERT_EQ(files->owners.size(), 1u);
  EXPECT_EQ(files->owners.begin()->rfind("/tmp/clipvane-drop-", 0), 0u);

  for (const char* path : {"/tmp/clipvane-drop-OLD", "/tmp/clipvane-drop-LIVE", "/tmp/other-OLD"}) {
    files->addEntry(path, {FileKind::Directory, 0});
  }
  files->abandoned = {"/tmp/clipvane-drop-OLD", "/tmp/other-OLD"};
  StackPlatform platform;
  platform.dispatcher = dispatcher;
  platform.mainQueue = dispatcher->makeQueue("main");
  platform.desktop = desktop;
  platform.files = files;
  StackModule next(platform);
  files->removed.clear();
  ASSERT_FALSE(next.configure(strings({R"({"enabled":true,"available":5})"}).args()).thrown);
  EXPECT_EQ(files->removed, std::vector<std::string>{"/tmp/clipvane-drop-OLD"}) << "only our own kind";
  ASSERT_FALSE(next.configure(strings({R"({"enabled":true,"available":5})"}).args()).thrown);
  EXPECT_EQ(files->removed.size(), 1u) << "once per process";
}

TEST_F(StackDropTest, FileReferencesThatAreNotUtf8AreNoReferences) {
  auto drag = dragOf({kTypeFileUrl});
  drop(drag);
  ASSERT_EQ(drag->reads.size(), 1u);
  const std::string list = "file:///home/u/caf%E9.png\r\nfile:///home/u/ok.png\r\n";
  drag->reads[0].done({std::nullopt, std::vector<std::uint8_t>(list.begin(), list.end())});
  auto events = poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["files"], nlohmann::json::array({"/home/u/ok.png"}));
}

TEST_F(StackDropTest, FileReferencesAreReportedByPathAndNeverCutDown) {
  // The primary screen is the right one here.
  desktop->screenList = {{1200, 0, 1200, 1000}, {0, 0, 1200, 1000}};
  // Image data is on offer too, but a single read of the file list is expected: references win
  // over pixels.
  auto drag = dragOf({kTypeFileUrl, kTypePng});
  drop(drag);
  ASSERT_EQ(drag->reads.size(), 1u);
  EXPECT_EQ(drag->reads[0].type, kTypeFileUrl);
  // Of the five lines two survive. The comment, the web address and the file on another host are
  // skipped; %20 becomes a space, "localhost" counts as this machine and the folder loses its
  // trailing slash.
  const std::string list =
      "# a comment\r\nfile:///home/u/a%20b.png\r\nhttp://example.com/x.png\r\nfile://localhost/home/u/dir/\r\n"
      "file://elsewhere/home/u/c.png\r\n";
  drag->reads[0].done({std::nullopt, std::vector<std::uint8_t>(list.begin(), list.end())});
  auto events = poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["files"], (nlohmann::json{"/home/u/a b.png", "/home/u/dir"}));
  // The first entry of the screen list is the primary screen. It starts at x = 1200 here, so 1300
  // - 1200 = 100.
  EXPECT_EQ(events[0]["x"], 100.0) << "points from the primary screen's corner";
  EXPECT_EQ(events[0]["y"], 40.0);
  // Referenced files stay where they are, so there is no temporary folder for the script to
  // release later.
  EXPECT_FALSE(events[0].contains("temporaryId"));
  EXPECT_EQ(answers, std::vector<bool>{true});

  // Two files against room for one: the drop is refused as a whole instead of taking the first
  // file. The list also uses bare line feeds, which must separate entries just as CRLF does.
  configure(R"({"enabled":true,"available":1})");
  auto over = dragOf({kTypeFileUrl});
  drop(over);
  const std::string two = "file:///a.png\nfile:///b.png\n";
  over->reads[0].done({std::nullopt, std::vector<std::uint8_t>(two.begin(), two.end())});
  EXPECT_EQ(notices(poll()), std::vector<std::string>{kNoticeOverCapacity});
  EXPECT_EQ(answers.back(), false);
}

TEST_F(StackDropTest, WebAddressesAloneFallBackToTheImageData) {
  // The source names TIFF before JPEG. The read that follows asks for JPEG, so the choice follows
  // the module's own ranking and not the order of the offer.
  auto drag = dragOf({kTypeFileUrl, kTypeTiff, kTypeJpeg});
  drop(drag);
  const std::string list = "http://example.com/x.png\r\n";
  drag->reads[0].done({std::nullopt, std::vector<std::uint8_t>(list.begin(), list.end())});
  // The second read is requested from within the first one's callback, once the list turns out to
  // hold no local file.
  ASSERT_EQ(drag->reads.size(), 2u);
  EXPECT_EQ(drag->reads[1].type, kTypeJpeg) << "TIFF comes last among the image types";
}

TEST_F(StackDropTest, ImageDataIsWrittenIntoAFreshFolderWithinItsLimits) {
  struct Case {
    const char* what;
    StackDragData data;
    bool writeFails;
    bool taken;
  };
  platform::ErrorInfo tooLarge{"x", 3, "too large"};
  const std::vector<Case> cases = {
      {"exactly the limit", bytes(kMaxImageItemBytes), false, true},
      {"one byte", bytes(1), false, true},
      {"empty", bytes(0), false, false},
      {"more than the source may send", {tooLarge, {}}, false, false},
      {"a full disk", bytes(10), true, false},
  };
  for (const Case& c : cases) {
    answers.clear();
    files->failWriting = c.writeFails;
    auto drag = dragOf({kTypePng, kTypeFilePromise});
    drop(drag);
    ASSERT_EQ(drag->reads.size(), 1u) << c.what;
    EXPECT_EQ(drag->reads[0].type, kTypePng) << "image data wins over promises";
    EXPECT_EQ(drag->reads[0].maxBytes, kMaxImageItemBytes);
    const std::string directory = module->incoming().drops()->rbegin()->second->directory;
    drag->reads[0].done(c.data);
    auto events = poll();
    EXPECT_EQ(answers, std::vector<bool>{c.taken}) << c.what;
    ASSERT_EQ(events.size(), 1u) << c.what;
    if (c.taken) {
      const std::string token = events[0]["temporaryId"];
      EXPECT_EQ(directory, "/tmp/clipvane-drop-" + token);
      EXPECT_EQ(files->modes[directory], 0700u);
      const std::string path = events[0]["files"][0];
      EXPECT_EQ(path.rfind(directory + "/", 0), 0u);
      EXPECT_EQ(files->content(path).value_or("").size(), c.data.bytes.size()) << c.what;
      module->releaseIncoming(token);
    } else {
      EXPECT_EQ(notices(events), std::vector<std::string>{kNoticeRefused}) << c.what;
    }
    EXPECT_FALSE(files->fileExists(directory)) << c.what;
    EXPECT_TRUE(module->incoming().drops()->empty()) << c.what;
  }
  files->failWriting = false;
  files->failCreating = true;
  drop(dragOf({kTypeGif}));
  EXPECT_EQ(notices(poll()), std::vector<std::string>{kNoticeRefused}) << "no folder, no drop";
}

// Adds file promises to the drop fixture: startPromise() leaves a drop waiting for its file, and
// deliver() later plays the source that hands it over or reports an error.
class StackPromiseTest : public StackDropTest {
 protected:
  // A promise drop under way; returns its folder.
  std::string startPromise() {
    promise = dragOf({kTypeFilePromise, "application/octet-stream"});
    drop(promise);
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(promise->promise);
    return promise->promiseDirectory;
  }
  // Calling the callback is not the end of it: the module's follow-up work sits on the virtual
  // dispatcher and is run here, so that a poll right after sees the outcome.
  void deliver(const std::string& path, std::optional<platform::ErrorInfo> error = std::nullopt) {
    promise->promise({std::move(error), path});
    dispatcher->runReady();
  }
  // Kept in the fixture so that deliver() can reach the callback later; the next startPromise()
  // replaces it.
  std::shared_ptr<fakes::FakeDragInfo> promise;
};

TEST_F(StackPromiseTest, ADeliveredFileIsCheckedCopiedAndReported) {
  const std::string directory = startPromise();
  EXPECT_TRUE(answers.empty()) << "the source hears the outcome when the file is in";
  // The file must be in the fake file system before the delivery, because the module checks and
  // copies it in response.
  files->addFile(directory + "/pic.png", "PNG");
  deliver(directory + "/pic.png");
  auto events = poll();
  ASSERT_EQ(events.size(), 1u);
  const std::string copy = events[0]["files"][0];
  // The reported path is the module's own copy inside the drop folder, not the name under which
  // the source delivered.
  EXPECT_EQ(copy.rfind(directory + "/received-", 0), 0u);
  EXPECT_EQ(files->content(copy).value_or(""), "PNG");
  EXPECT_EQ(answers, std::vector<bool>{true});
  dispatcher->advance(61);
  EXPECT_TRUE(poll().empty()) << "the time-out of a committed drop does nothing";
  EXPECT_TRUE(files->fileExists(directory));
}

TEST_F(StackPromiseTest, BadDeliveriesFailThePromise) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& directory)> arrange;
    std::optional<platform::ErrorInfo> error;
  };
  const std::vector<Case> cases = {
      {"an error", [](const std::string& d) { return d + "/x"; }, platform::ErrorInfo{"x", 1, "E"}},
      {"a link out of the folder",
       [&](const std::string& d) {
         files->addFile("/home/u/secret", "s");
         files->addEntry(d + "/pic.png", {FileKind::SymbolicLink, 5});
         files->links[d + "/pic.png"] = "/home/u/secret";
         return d + "/pic.png";
       },
       std::nullopt},
      {"a folder", [&](const std::string& d) {
         files->addEntry(d + "/sub", {FileKind::Directory, 0});
         return d + "/sub";
       }, std::nullopt},
      {"too large", [&](const std::string& d) {
         files->addEntry(d + "/big", {FileKind::Regular, kMaxPromisedFileBytes + 1});
         return d + "/big";
       }, std::nullopt},
      {"nothing there", [](const std::string& d) { return d + "/missing"; }, std::nullopt},
      {"a second hard link", [&](const std::string& d) {
         files->addEntry(d + "/pic.png", {FileKind::Regular, 5, 2}, "secret");
         return d + "/pic.png";
       }, std::nullopt},
      {"a file outside the folder", [&](const std::string&) {
         files->addFile("/home/u/pic.png", "PNG");
         return std::string("/home/u/pic.png");
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    answers.clear();
    const std::string directory = startPromise();
    deliver(c.arrange(directory), c.error);
    EXPECT_EQ(notices(poll()), std::vector<std::string>{kNoticePromiseFailed}) << c.what;
    EXPECT_FALSE(files->fileExists(directory)) << c.what;
    EXPECT_EQ(answers, std::vector<bool>{false}) << c.what;
  }
}

TEST_F(StackPromiseTest, APromiseThatNeverDeliversTimesOut) {
  const std::string directory = startPromise();
  // The two steps bracket the limit: nothing after 59.9 seconds, the notice by 60.1.
  dispatcher->advance(59.9);
  EXPECT_TRUE(poll().empty());
  dispatcher->advance(0.2);
  EXPECT_EQ(notices(poll()), std::vector<std::string>{kNoticeTimedOut});
  EXPECT_FALSE(files->fileExists(directory));
  EXPECT_EQ(answers, std::vector<bool>{false});
  // The file arrives after all: it goes with the folder, without a word.
  files->addFile(directory + "/pic.png", "PNG");
  // Forgets the removal made by the time-out, so the check below sees just the one caused by the
  // late file.
  files->removed.clear();
  deliver(directory + "/pic.png");
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(files->removed, std::vector<std::string>{directory}) << "deleted again";
}

TEST_F(StackPromiseTest, DropsSwitchedOffOrShrunkMeanwhileAreReleasedSilently) {
  for (const char* change : {R"({"enabled":false,"available":5})", R"({"enabled":true,"available":0})"}) {
    configure(R"({"enabled":true,"available":5})");
    answers.clear();
    const std::string directory = startPromise();
    // The configuration changes while the promise is open. The first variant switches drops off,
    // the second leaves them on without room for the one file; neither may raise a notice, unlike
    // a file list that is too long.
    configure(change);
    files->addFile(directory + "/pic.png", "PNG");
    deliver(directory + "/pic.png");
    EXPECT_TRUE(poll().empty()) << change;
    EXPECT_FALSE(files->fileExists(directory)) << change;
    EXPECT_EQ(answers, std::vector<bool>{false}) << change;
  }
  configure(R"({"enabled":true,"available":5})");
  const std::string directory = startPromise();
  // Closing while a promise is open removes its folder. The clock then passes the limit to show
  // that the time-out finds nothing left to report.
  module->closeDrop({});
  dispatcher->advance(61);
  EXPECT_TRUE(poll().empty()) << "no time-out notice after close";
  EXPECT_FALSE(files->fileExists(directory));
}

}  // namespace
}  // namespace clipvane::stack
