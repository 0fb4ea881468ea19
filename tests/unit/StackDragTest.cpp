// "drag" over a fake desktop: the checks in their order, what a started session
// holds, how it ends, promised files copied on the shared promise queue, and the
// pruning of ended sources, all on the virtual clock.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "stack/Drag/DragOut.h"
#include "stack/Import/Prepare.h"
#include "stack/Module/StackModule.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"

namespace clipvane::stack {
namespace {

using fakes::FakeArgs;
using fakes::FakeScriptValue;

// In little-endian order the handle's bytes are 07 00 a0 04 followed by four zeros. The 4-byte
// buffer in the cases below holds just the first half, so it is refused for its length and not for
// its value.
constexpr std::uint64_t kWindow = 0x0000000004a00007;

// Encodes the text and puts the head, unencoded, in front, which lets a test build a data URL.
std::string base64Of(const std::string& text, std::string head = "") {
  head.append(base64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return head;
}

class StackDragTest : public ::testing::Test {
 public:
  StackDragTest() {
    StackPlatform platform;
    platform.dispatcher = dispatcher;
    platform.mainQueue = mainQueue;
    platform.desktop = desktop;
    platform.dragging = dragging;
    platform.files = files;
    platform.images = images;
    module = std::make_unique<StackModule>(platform);
    module->configure(fakes::strings({R"({"enabled":true,"available":5})"}).args());
    module->state().dropPanel = panel;
    desktop->buttonDown = true;
    dragging->windows.insert(kWindow);
    files->addFile("/pictures/a b.png", "picture bytes");
    images->add("wide", fakes::FakePicture::solid(360, 180));
    images->add("small", fakes::FakePicture::solid(100, 50));
    images->add("tall", fakes::FakePicture::solid(50, 400));
    images->add("8000 square", fakes::FakePicture::headerOnly(8000, 8000));
    images->add("just over", fakes::FakePicture::headerOnly(2001, 2000));
  }

  static std::string options(const std::string& token = "t1", const std::string& file = "/pictures/a b.png",
                             const std::string& thumbnail = base64Of("wide")) {
    return nlohmann::json{{"token", token}, {"file", file}, {"thumbnail", thumbnail}}.dump();
  }
  // Passes the arguments in the order the script does: first the window handle, then the options
  // as JSON text.
  ScriptResult drag(const std::string& optionsText = options(), std::uint64_t window = kWindow) {
    FakeArgs args{{FakeScriptValue::window(window), FakeScriptValue::string(optionsText)}};
    return module->drag(args.args());
  }
  // Takes the waiting events out of the module. An event is seen by one poll only, so a test that
  // polls early removes what a later comparison should not see.
  std::vector<nlohmann::json> poll() {
    return nlohmann::json::parse(module->poll({}).text).get<std::vector<nlohmann::json>>();
  }

  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>(1000);
  std::shared_ptr<platform::SerialQueue> mainQueue = dispatcher->makeQueue("main");
  std::shared_ptr<fakes::FakeStackDesktop> desktop = std::make_shared<fakes::FakeStackDesktop>();
  std::shared_ptr<fakes::FakeStackDragging> dragging = std::make_shared<fakes::FakeStackDragging>();
  std::shared_ptr<fakes::FakeStackFiles> files = std::make_shared<fakes::FakeStackFiles>();
  std::shared_ptr<fakes::FakeImageIO> images = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<fakes::FakeStackPanel> panel = std::make_shared<fakes::FakeStackPanel>();
  std::unique_ptr<StackModule> module;
};

TEST_F(StackDragTest, EachCheckThrowsItsMessageInOrderAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<FakeArgs()> args;
    std::function<void(StackDragTest&)> arrange;
    const char* message;
  };
  auto with = [](std::vector<FakeScriptValue> values) { return [values] { return FakeArgs{values}; }; };
  const auto good = FakeScriptValue::window(kWindow);
  const auto text = [](const std::string& t) { return FakeScriptValue::string(t); };
  const auto nothing = [](StackDragTest&) {};
  const Case cases[] = {
      {"no argument", with({}), nothing, kDragWindowInvalid},
      {"one argument", with({good}), nothing, kDragWindowInvalid},
      {"three arguments", with({good, text(options()), text("x")}), nothing, kDragWindowInvalid},
      {"a 4-byte buffer", with({FakeScriptValue::buffer({7, 0, 160, 4}), text(options())}), nothing,
       kDragWindowInvalid},
      {"a string handle", with({text("12345678"), text(options())}), nothing, kDragWindowInvalid},
      {"a 4-byte buffer with the button up", with({FakeScriptValue::buffer({1, 2, 3, 4}), text(options())}),
       [](StackDragTest& t) { t.desktop->buttonDown = false; }, kDragWindowInvalid},
      {"options not JSON", with({good, text("{token:")}), nothing, kDragImageInvalid},
      {"options an array", with({good, text("[]")}), nothing, kDragImageInvalid},
      {"options not a string", with({good, FakeScriptValue::notAString()}), nothing, kDragImageInvalid},
      {"a number token", with({good, text(R"({"token":1,"file":"/pictures/a b.png","thumbnail":""})")}), nothing,
       kDragImageInvalid},
      {"no thumbnail", with({good, text(R"({"token":"t","file":"/pictures/a b.png"})")}), nothing,
       kDragImageInvalid},
      {"bad options with the button up", with({good, text("[]")}),
       [](StackDragTest& t) { t.desktop->buttonDown = false; }, kDragImageInvalid},
      {"the button up", with({good, text(options())}), [](StackDragTest& t) { t.desktop->buttonDown = false; },
       kDragNotPressed},
      {"the button up and the window gone", with({good, text(options())}),
       [](StackDragTest& t) {
         t.desktop->buttonDown = false;
         t.dragging->windows.clear();
       },
       kDragNotPressed},
      {"a destroyed window", with({good, text(options())}), [](StackDragTest& t) { t.dragging->windows.clear(); },
       kDragWindowClosed},
      {"another window", with({FakeScriptValue::window(kWindow + 1), text(options())}), nothing, kDragWindowClosed},
      {"a deleted file", with({good, text(options("t", "/pictures/gone.png"))}), nothing, kDragFileMissing},
      {"an empty path", with({good, text(options("t", ""))}), nothing, kDragFileMissing},
      {"a deleted file and a bad thumbnail", with({good, text(options("t", "/pictures/gone.png", "%%"))}), nothing,
       kDragFileMissing},
      {"the data-URL head", with({good, text(options("t", "/pictures/a b.png", base64Of("wide", "data:image/png;base64,")))}),
       nothing, kDragThumbnailInvalid},
      {"a line break", with({good, text(options("t", "/pictures/a b.png", base64Of("wide").append("\n")))}), nothing,
       kDragThumbnailInvalid},
      {"an empty thumbnail", with({good, text(options("t", "/pictures/a b.png", ""))}), nothing,
       kDragThumbnailInvalid},
      {"bytes that are no picture", with({good, text(options("t", "/pictures/a b.png", base64Of("nothing")))}),
       nothing, kDragThumbnailInvalid},
      {"a thumbnail header of 8000 × 8000", with({good, text(options("t", "/pictures/a b.png", base64Of("8000 square")))}),
       nothing, kDragThumbnailInvalid},
      {"one row over 4,000,000 pixels", with({good, text(options("t", "/pictures/a b.png", base64Of("just over")))}),
       nothing, kDragThumbnailInvalid},
      {"a refused session", with({good, text(options())}), [](StackDragTest& t) { t.dragging->refuse = true; },
       kDragNotStarted},
  };
  for (const Case& c : cases) {
    StackDragTest& t = *this;
    desktop->buttonDown = true;
    dragging->windows = {kWindow};
    dragging->refuse = false;
    c.arrange(t);
    FakeArgs args = c.args();
    ScriptResult result = module->drag(args.args());
    EXPECT_TRUE(result.thrown) << c.what;
    EXPECT_EQ(result.text, c.message) << c.what;
    EXPECT_TRUE(module->state().sources->empty()) << c.what;
    EXPECT_FALSE(module->state().draggingOut) << c.what;
  }
  EXPECT_TRUE(dragging->started.empty());
  EXPECT_EQ(panel->orderedOut, 1) << "only the refused session got as far as hiding the panel";
}

TEST_F(StackDragTest, AStartedDragHoldsItsSourceAndRefusesASecondOne) {
  ScriptResult result = drag();
  ASSERT_FALSE(result.thrown) << result.text;
  EXPECT_EQ(result.text, "ok");
  ASSERT_EQ(dragging->started.size(), 1u);
  EXPECT_EQ(dragging->started[0].window, kWindow) << "the handle is read little-endian";
  EXPECT_EQ(dragging->started[0].file, "/pictures/a b.png");
  ASSERT_EQ(module->state().sources->size(), 1u);
  EXPECT_EQ(module->state().sources->front()->token, "t1");
  EXPECT_FALSE(module->state().sources->front()->ended);
  EXPECT_TRUE(module->state().draggingOut);
  EXPECT_EQ(panel->orderedOut, 1);

  // The button is still down, yet the answer is the one for a released button: a running drag is
  // refused with the same message. The refusal must not clear the running flag or touch the first
  // drag's source.
  EXPECT_EQ(drag(options("t2")).text, kDragNotPressed) << "a second drag while one runs";
  EXPECT_EQ(module->state().sources->size(), 1u);
  EXPECT_TRUE(module->state().draggingOut);
}

TEST_F(StackDragTest, TheThumbnailIsFittedInto154By104WithItsAspectKept) {
  struct Case {
    const char* picture;
    double width, height;
  };
  // The scale is the smaller of 154 / width and 104 / height. For 360 x 180 it is 154 / 360,
  // giving 154 x 77; for 100 x 50 it is 1.54, so small pictures are enlarged to the same size; for
  // 50 x 400 it is 104 / 400 = 0.26, giving 13 x 104.
  const Case cases[] = {{"wide", 154, 77}, {"small", 154, 77}, {"tall", 13, 104}};
  for (const Case& c : cases) {
    ASSERT_FALSE(drag(options("t", "/pictures/a b.png", base64Of(c.picture))).thrown) << c.picture;
    const DragStart& start = dragging->started.back();
    EXPECT_DOUBLE_EQ(start.width, c.width) << c.picture;
    EXPECT_DOUBLE_EQ(start.height, c.height) << c.picture;
    EXPECT_GT(start.image.width, 0);
    // Ends the drag so that the next case can start one; while it runs, a further drag is refused.
    dragging->delegates.back()->dragEnded({});
  }
}

TEST_F(StackDragTest, TheEndTellsAcceptanceAndWhetherAFileManagerTookIt) {
  struct Case {
    bool accepted;
    std::vector<std::string> classes;
    bool finder;
  };
  // Class names are compared without regard to case, so "NEMO" counts, but as whole names, so
  // "pcmanfm-qtx" does not. The two answers are independent: a file manager that declined the drop
  // is still reported as one, and an accepted drop on another program is not.
  const Case cases[] = {
      {true, {"pcmanfm", "Pcmanfm"}, true},
      {true, {"thunar", "Thunar"}, true},
      {true, {"org.gnome.Nautilus", "org.gnome.Nautilus"}, true},
      {true, {"NEMO"}, true},
      {false, {"dolphin"}, true},
      {true, {"gtk-target", "Gtk-target"}, false},
      {true, {"pcmanfm-qtx"}, false},
      {false, {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string token = "t";
    token += std::to_string(n++);
    ASSERT_FALSE(drag(options(token)).thrown);
    // Moves the clock on, so that the recorded end time cannot be mistaken for the time the drag
    // started.
    dispatcher->advance(2);
    dragging->delegates.back()->dragEnded({c.accepted, c.classes});
    EXPECT_FALSE(module->state().draggingOut);
    EXPECT_EQ(module->state().sources->back()->ended, dispatcher->now());
    auto events = poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"kind", "ended"}, {"token", token}, {"accepted", c.accepted},
                                         {"finder", c.finder}}));
  }
}

TEST_F(StackDragTest, PromisedFilesAreCopiedOneAtATimeAndReportedOnTheMainQueue) {
  files->unwritableFolders = {"/locked"};
  for (const char* folder : {"/home/u/Desktop", "/locked"}) files->addEntry(folder, {FileKind::Directory, 0});
  ASSERT_FALSE(drag(options("first")).thrown);
  auto first = dragging->delegates.back();
  first->dragEnded({true, {}});
  files->addFile("/pictures/b.png", "other");
  ASSERT_FALSE(drag(options("second", "/pictures/b.png")).thrown);
  auto second = dragging->delegates.back();

  std::vector<std::pair<std::string, std::optional<platform::ErrorInfo>>> answers;
  auto answer = [&answers](std::string what) {
    return [&answers, what](std::optional<platform::ErrorInfo> error) { answers.emplace_back(what, error); };
  };
  // The target names the folder; the copy keeps the picture's own name.
  first->writePromise("/home/u/Desktop/another name.png", answer("first"));
  second->writePromise("/locked/b.png", answer("second"));
  first->writePromise("/home/u/Desktop/again.png", answer("again"));
  EXPECT_TRUE(files->copies.empty()) << "nothing is written on the caller's thread";
  poll();  // the ended event
  dispatcher->runUntilIdle();
  first->writePromise("/elsewhere/x.png", answer("later"));

  std::map<std::string, std::optional<platform::ErrorInfo>> heard(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_FALSE(heard["first"]);
  ASSERT_TRUE(heard["second"]) << "the failed copy's error reaches the target";
  EXPECT_EQ(heard["second"]->code, 13);
  EXPECT_FALSE(heard["again"]) << "a second request hears the first one's outcome";
  EXPECT_FALSE(heard["later"]);
  EXPECT_EQ(files->copies.size(), 2u) << "one copy per drag";
  EXPECT_EQ(files->content("/home/u/Desktop/a b.png"), "picture bytes");

  EXPECT_EQ(poll(), (std::vector<nlohmann::json>{
                        {{"kind", "written"}, {"token", "first"}, {"path", "/home/u/Desktop/a b.png"}},
                        {{"kind", "write-error"}, {"token", "second"}, {"path", ""}},
                    }));
  EXPECT_EQ(module->promiseQueue(), module->promiseQueue()) << "one queue for every drag";
}

TEST_F(StackDragTest, APromiseGoesOnlyIntoAFolderTheTargetNamesPlainly) {
  files->addEntry("/home/u/saved", {FileKind::Directory, 0});
  files->addFile("/home/u/notes.txt", "notes");
  struct Case {
    const char* path;
    const char* written;  // empty: refused
  };
  const Case cases[] = {
      {"/home/u/saved/x.png", "/home/u/saved/a b.png"},
      {"/home/u/saved/../escaped.png", ""},
      {"/home/u/../u/saved/x.png", ""},
      {"/home/u/notes.txt/x.png", ""},
      {"/home/u/missing/x.png", ""},
      {"relative/x.png", ""},
      {"/home/u/saved\xff/x.png", ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(drag(options("plain")).thrown);
    auto delegate = dragging->delegates.back();
    delegate->dragEnded({true, {}});
    std::optional<std::optional<platform::ErrorInfo>> outcome;
    delegate->writePromise(c.path, [&outcome](std::optional<platform::ErrorInfo> error) { outcome = error; });
    dispatcher->runUntilIdle();
    ASSERT_TRUE(outcome) << c.path;
    EXPECT_EQ(!*outcome, *c.written != 0) << c.path;
    std::vector<nlohmann::json> events = poll();
    ASSERT_FALSE(events.empty()) << c.path;
    EXPECT_EQ(events.back()["path"], c.written) << c.path;
    files->removeItem("/home/u/saved/a b.png");
  }
}

TEST_F(StackDragTest, EndedSourcesArePrunedAfter180SecondsAndStillWriteUntilThen) {
  ASSERT_FALSE(drag(options("old")).thrown);
  auto delegate = dragging->delegates.back();
  delegate->dragEnded({true, {"thunar"}});
  dispatcher->advance(180);
  poll();
  ASSERT_EQ(module->state().sources->size(), 1u) << "kept for late promise writes";
  files->addEntry("/late", {FileKind::Directory, 0});
  delegate->writePromise("/late/a b.png", [](std::optional<platform::ErrorInfo>) {});
  dispatcher->advance(0.5);
  auto events = poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "written");
  EXPECT_TRUE(module->state().sources->empty());
}

TEST(StackBase64Test, OnlyStrictStandardBase64Decodes) {
  EXPECT_EQ(decodeBase64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decodeBase64("aGkh"), (std::vector<std::uint8_t>{'h', 'i', '!'}));
  EXPECT_EQ(decodeBase64("aA=="), (std::vector<std::uint8_t>{'h'}));
  // Empty text decodes to no bytes and is not an error here; the drag refuses an empty thumbnail
  // all the same.
  EXPECT_EQ(decodeBase64(""), std::vector<std::uint8_t>{});
  // Refused are missing padding, line breaks and spaces, padding in the wrong place or without
  // data, the URL-safe characters "-" and "_", and text that goes on after its padding, such as
  // two encoded pieces joined together.
  for (const char* bad : {"aGk", "aGk=\n", "a=Gk", "aG=k", "aGk-", "aGk_", "aA==aA==", " aGk", "===="}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace clipvane::stack
