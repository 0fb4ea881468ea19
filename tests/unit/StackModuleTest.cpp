// The addon's module state as script cannot see it: what "configure" stores, the drop
// generation, the bounded queue, pruning of drag sources and the release of drops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stack/Module/StackModule.h"
#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"

namespace clipvane::stack {
namespace {

using fakes::FakeArgs;
using fakes::FakeScriptValue;
using fakes::strings;

class StackModuleTest : public ::testing::Test {
 protected:
  // Does not call configure(), so that a test can see the module as it is right after loading.
  StackModuleTest() {
    StackPlatform platform;
    platform.dispatcher = dispatcher;
    platform.desktop = desktop;
    platform.files = files;
    module = std::make_unique<StackModule>(platform);
  }

  ScriptResult configure(const std::string& text) { return module->configure(strings({text}).args()); }
  std::vector<nlohmann::json> poll() {
    auto result = module->poll({});
    EXPECT_FALSE(result.thrown);
    return nlohmann::json::parse(result.text).get<std::vector<nlohmann::json>>();
  }
  void addDrop(const std::string& token) {
    auto& drops = module->incoming().drops();
    if (!drops) drops.emplace();
    auto drop = std::make_shared<StackIncomingDrop>();
    drop->token = token;
    drop->directory = "/tmp/clipvane-drop-" + token;
    (*drops)[token] = drop;
  }

  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>(1000);
  std::shared_ptr<fakes::FakeStackDesktop> desktop = std::make_shared<fakes::FakeStackDesktop>();
  std::shared_ptr<fakes::FakeStackFiles> files = std::make_shared<fakes::FakeStackFiles>();
  std::unique_ptr<StackModule> module;
};

TEST_F(StackModuleTest, LoadedStateHasItsInitialValues) {
  const ModuleState& s = module->state();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.available, 0);
  EXPECT_EQ(s.dropGeneration, 0u);
  EXPECT_FALSE(module->events().isOpen());
  EXPECT_FALSE(module->dragOut().state().sources);
  EXPECT_EQ(s.idlePasteboardCount, -1);
  EXPECT_FALSE(s.dropPanel);
  EXPECT_FALSE(module->incoming().drops());
  EXPECT_FALSE(module->dragOut().draggingOut());
  module->pushEvent({{"kind", "notice"}, {"message", "x"}});
  EXPECT_TRUE(poll().empty()) << "nothing is recorded before the first configure";
}

TEST_F(StackModuleTest, RefusedConfigureChangesNothing) {
  ASSERT_FALSE(configure(R"({"enabled":true,"available":7})").thrown);
  const std::uint64_t generation = module->state().dropGeneration;
  // Valid JSON that would switch drops off, but longer than 1,000,000 bytes through its padding.
  // If the length were not checked first, `enabled` would turn false below.
  const std::string big = R"({"enabled":false,"pad":")" + std::string(1'000'000, 'x') + "\"}";
  // In order: no argument, one too many, text that is not JSON, JSON that is not an object, the
  // oversized text, and a value that is not a string.
  const std::vector<FakeArgs> refused = {
      FakeArgs{},
      strings({R"({"enabled":false})", R"({"enabled":false})"}),
      strings({"not json"}),
      strings({"[1]"}),
      strings({big}),
      FakeArgs{{FakeScriptValue::notAString()}},
  };
  for (const auto& args : refused) {
    ScriptResult result = module->configure(args.args());
    EXPECT_TRUE(result.thrown);
    EXPECT_EQ(result.text, kConfigureInvalid);
    EXPECT_TRUE(module->state().enabled);
    EXPECT_EQ(module->state().available, 7);
    // Options applied halfway would show here, since switching from on to off raises the
    // generation.
    EXPECT_EQ(module->state().dropGeneration, generation);
  }
}

TEST_F(StackModuleTest, ConfigureReadsReadinessAndClampsCapacity) {
  struct Case {
    const char* options;
    bool enabled;
    std::int64_t available;
  };
  // Capacity is cut off towards zero and held within 0 to 50: 2.9 gives 2, -0.9 gives 0, 80 gives
  // 50. 1e300 and 18446744073709551615 do not fit into a signed 64-bit integer, so they must be
  // limited before they are converted. For `enabled` a number other than 0 counts as on, even 0.5.
  // The text "5" is not converted: the 4 stored by the case before becomes 0.
  const Case cases[] = {
      {R"({"enabled":true,"available":80})", true, 50},
      {R"({"enabled":true,"available":-3})", true, 0},
      {R"({"enabled":true})", true, 0},
      {R"({"enabled":true,"available":50})", true, 50},
      {R"({"enabled":true,"available":2.9})", true, 2},
      {R"({"enabled":true,"available":-0.9})", true, 0},
      {R"({"enabled":1,"available":1e300})", true, 50},
      {R"({"enabled":0.5,"available":18446744073709551615})", true, 50},
      {R"({"enabled":-9223372036854775808,"available":-9223372036854775808})", true, 0},
      {R"({"enabled":0,"available":3})", false, 3},
      {R"({"available":4})", false, 4},
      {R"({"enabled":"yes","available":"5"})", false, 0},
      {R"({"enabled":null,"available":[5]})", false, 0},
  };
  // One module runs through all cases, so a stored value that was not overwritten would carry over
  // into the next case.
  for (const Case& c : cases) {
    ASSERT_FALSE(configure(c.options).thrown) << c.options;
    EXPECT_EQ(module->state().enabled, c.enabled) << c.options;
    EXPECT_EQ(module->state().available, c.available) << c.options;
  }
}

TEST_F(StackModuleTest, SwitchingDropsOffRaisesTheGeneration) {
  configure(R"({"enabled":true,"available":5})");
  // Switching on leaves the generation alone; it is the step from on to off that counts.
  EXPECT_EQ(module->state().dropGeneration, 0u);
  configure(R"({"enabled":false,"available":5})");
  configure(R"({"enabled":false,"available":5})");
  EXPECT_EQ(module->state().dropGeneration, 1u) << "disabled twice in a row counts once";
  configure(R"({"enabled":true,"available":5})");
  configure(R"({"enabled":true,"available":5})");
  EXPECT_EQ(module->state().dropGeneration, 1u);
  // Closing differs from configuring: it raises the number even when drops are already off, so 1
  // becomes 3 after two calls.
  module->closeDrop({});
  module->closeDrop({});
  EXPECT_EQ(module->state().dropGeneration, 3u) << "close twice counts twice";
  EXPECT_FALSE(module->state().enabled);
  module->closeReceiver();
  EXPECT_EQ(module->state().dropGeneration, 4u) << "the clean-up hook counts too";
}

TEST_F(StackModuleTest, FirstConfigureCreatesTheQueueAndReadsThePasteboard) {
  desktop->changeCount = 17;
  configure(R"({"enabled":true,"available":1})");
  EXPECT_TRUE(module->events().isOpen());
  EXPECT_TRUE(module->dragOut().state().sources);
  EXPECT_EQ(module->state().idlePasteboardCount, 17);
  desktop->changeCount = 18;
  configure(R"({"enabled":true,"available":2})");
  EXPECT_EQ(module->state().idlePasteboardCount, 17) << "only the first configure reads it";
}

TEST_F(StackModuleTest, ConfigureOffAndCloseHideThePanel) {
  // A planted panel that counts how often it is ordered out, so no drag has to be simulated.
  auto panel = std::make_shared<fakes::FakeStackPanel>();
  configure(R"({"enabled":true,"available":1})");
  module->state().dropPanel = panel;
  configure(R"({"enabled":true,"available":1})");
  EXPECT_EQ(panel->orderedOut, 0);
  configure(R"({"enabled":false,"available":1})");
  EXPECT_EQ(panel->orderedOut, 1);
  // The panel was already ordered out by the configure above; closing does it again without
  // asking.
  module->closeDrop({});
  EXPECT_EQ(panel->orderedOut, 2);
}

TEST_F(StackModuleTest, TheQueueHoldsAtMost256Events) {
  configure(R"({"enabled":true,"available":1})");
  // Events beyond the limit are dropped at the new end: of tokens 0 to 299 the first 256 stay, so
  // the last one kept is "255".
  for (int i = 0; i < 300; ++i) module->pushEvent({{"kind", "written"}, {"token", std::to_string(i)}, {"path", ""}});
  auto events = poll();
  ASSERT_EQ(events.size(), 256u);
  EXPECT_EQ(events.front()["token"], "0");
  EXPECT_EQ(events.back()["token"], "255");
  EXPECT_TRUE(poll().empty()) << "the queue was emptied";
  module->pushEvent({{"kind", "notice"}, {"message", "m"}});
  EXPECT_EQ(poll().size(), 1u) << "room again after a poll";
}

TEST_F(StackModuleTest, PollSerialisesCompactJsonInOrder) {
  configure(R"({"enabled":true,"available":1})");
  // The keys come out in alphabetical order, not as written here, because nlohmann::json keeps
  // objects sorted by default. The ü stays plain UTF-8 instead of an escape, and the integer 2
  // gets no decimal point.
  module->pushEvent({{"kind", "drop"}, {"files", {"/a b/ü.png"}}, {"x", 1.5}, {"y", 2}});
  module->pushEvent({{"kind", "ended"}, {"token", "t"}, {"accepted", true}, {"finder", false}});
  auto result = module->poll({});
  EXPECT_EQ(result.text,
            R"([{"files":["/a b/ü.png"],"kind":"drop","x":1.5,"y":2},)"
            R"({"accepted":true,"finder":false,"kind":"ended","token":"t"}])");
}

TEST_F(StackModuleTest, PollPrunesDragSourcesLongAfterTheirEnd) {
  configure(R"({"enabled":true,"available":1})");
  auto running = std::make_shared<StackDragSource>();
  auto endedNow = std::make_shared<StackDragSource>();
  auto endedLongAgo = std::make_shared<StackDragSource>();
  endedNow->ended = dispatcher->now();
  endedLongAgo->ended = dispatcher->now() - 180.5;
  module->dragOut().state().sources->assign({running, endedNow, endedLongAgo});
  poll();
  EXPECT_EQ(*module->dragOut().state().sources, (std::vector<std::shared_ptr<StackDragSource>>{running, endedNow}));
  dispatcher->advance(180);
  poll();
  EXPECT_EQ(module->dragOut().state().sources->size(), 2u) << "180 seconds exactly still stay";
  dispatcher->advance(1);
  poll();
  EXPECT_EQ(*module->dragOut().state().sources, (std::vector<std::shared_ptr<StackDragSource>>{running}));
}

TEST_F(StackModuleTest, ReleaseDropForgetsOneDropAndDeletesItsFolder) {
  configure(R"({"enabled":true,"available":5})");
  addDrop("A");
  addDrop("B");
  auto dropA = module->incoming().drops()->at("A");
  EXPECT_EQ(module->releaseDrop(strings({"A"}).args()).text, "ok");
  EXPECT_TRUE(dropA->finished);
  EXPECT_EQ(files->removed, std::vector<std::string>{"/tmp/clipvane-drop-A"});
  EXPECT_EQ(module->releaseDrop(strings({"A"}).args()).text, "ok");
  EXPECT_EQ(module->releaseDrop(FakeArgs{{FakeScriptValue::notAString()}}.args()).text, "ok");
  EXPECT_EQ(module->releaseDrop({}).text, "ok");
  EXPECT_EQ(module->releaseDrop(strings({"B", "B"}).args()).text, "ok") << "two arguments do nothing";
  EXPECT_EQ(module->releaseDrop(strings({std::string(1'000'001, 'B')}).args()).text, "ok");
  EXPECT_EQ(files->removed.size(), 1u);
  EXPECT_EQ(module->incoming().drops()->count("B"), 1u);
}

TEST_F(StackModuleTest, CloseDeletesEveryDropFolderAndKeepsTheQueue) {
  configure(R"({"enabled":true,"available":5})");
  addDrop("A");
  addDrop("B");
  module->pushEvent({{"kind", "drop"}, {"files", {"/tmp/clipvane-drop-A/x"}}, {"temporaryId", "A"}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(module->closeDrop({}).text, "ok");
  EXPECT_TRUE(module->incoming().drops()->empty());
  EXPECT_EQ(files->removed.size(), 2u);
  EXPECT_EQ(module->state().available, 5) << "capacity survives close";
  EXPECT_EQ(poll().size(), 1u) << "an unfetched drop event stays";
}

}  // namespace
}  // namespace clipvane::stack
