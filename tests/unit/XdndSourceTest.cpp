// The XDND source's state machine over a scripted desktop on the virtual clock: the
// messages in their order, one position in flight at a time, answers of windows that
// are not the current target ignored, releases decided from the last answer, and the
// time-outs of targets that never answer.
#include <gtest/gtest.h>

#include <map>

#include "fakes/VirtualDispatcher.h"
#include "stack/Platform/Linux/Drag/XdndSource.h"

namespace clipvane::stack::linux_impl {
namespace {

// Windows that take drops, as rectangles of a 1000-wide strip: x in [from, to).
struct Area {
  int from, to;
  XdndTarget target;
};

class FakeWire : public XdndWire {
 public:
  XdndPointer queryPointer() override {
    ++queries;
    return {x, 10, buttonDown, readable};
  }
  XdndTarget targetAt(int px, int) override {
    for (const Area& area : areas) {
      if (px >= area.from && px < area.to) return area.target;
    }
    return {};
  }
  void moveImage(int px, int py) override { images.emplace_back(px, py); }
  void sendEnter(const XdndTarget& t) override { log.push_back("enter " + std::to_string(t.window)); }
  void sendPosition(const XdndTarget& t, int px, int) override {
    log.push_back("position " + std::to_string(t.window) + " " + std::to_string(px));
  }
  void sendLeave(const XdndTarget& t) override { log.push_back("leave " + std::to_string(t.window)); }
  void sendDrop(const XdndTarget& t) override { log.push_back("drop " + std::to_string(t.window)); }
  void watch(const XdndTarget& t) override { watched.push_back(t.window); }
  std::vector<std::string> windowClassesAt(int px, int) override {
    return px >= 100 && px < 200 ? std::vector<std::string>{"thunar", "Thunar"} : std::vector<std::string>{};
  }

  int x = 0;
  bool buttonDown = true;
  bool readable = true;
  int queries = 0;
  std::vector<Area> areas = {{100, 200, {7, 5}}, {200, 300, {9, 4}}, {300, 400, {11, 5, 12}}};
  std::vector<std::string> log;
  std::vector<std::uint32_t> watched;
  std::vector<std::pair<int, int>> images;
  // Empties the log as it returns it, so an expectation covers just the messages since the last
  // take().
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

using Log = std::vector<std::string>;

class XdndSourceTest : public ::testing::Test {
 protected:
  // The pointer is placed first because start() already queries it: over a target, enter and
  // position go out before the clock moves.
  void start(int x = 10) {
    wire->x = x;
    source = std::make_shared<XdndSource>(wire, main, [this](bool accepted, std::vector<std::string> classes) {
      // Appended rather than overwritten, so a drag that ended twice would show as two entries.
      ends.emplace_back(accepted, std::move(classes));
    });
    source->start();
  }
  // One interval lets one tick pass, and the source learns of the new place through its own query.
  void moveTo(int x) {
    wire->x = x;
    dispatcher->advance(kXdndPointerInterval);
  }

  std::shared_ptr<fakes::VirtualDispatcher> dispatcher = std::make_shared<fakes::VirtualDispatcher>(50);
  std::shared_ptr<platform::SerialQueue> main = dispatcher->makeQueue("main");
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  std::shared_ptr<XdndSource> source;
  std::vector<std::pair<bool, std::vector<std::string>>> ends;
};

TEST_F(XdndSourceTest, ADropOnAnAcceptingTargetEndsWhenThatTargetFinishes) {
  start();
  moveTo(150);
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150"}));
  EXPECT_EQ(wire->images.back(), std::make_pair(150, 10)) << "the image follows the pointer";
  moveTo(160);
  EXPECT_TRUE(wire->take().empty()) << "one position in flight at a time";
  source->status(7, true);
  EXPECT_EQ(wire->take(), (Log{"position 7 160"})) << "the newest position once answered";
  source->status(7, true);
  // The answer to 160 is in and the pointer has not moved since, so the drop can go out at once.
  source->buttonReleased();
  EXPECT_EQ(wire->take(), (Log{"drop 7"}));
  source->finished(9);
  EXPECT_TRUE(ends.empty()) << "a Finished that does not name the target is ignored";
  // Stops short of the time-out, so the end seen next comes from the Finished message.
  dispatcher->advance(kXdndFinishTimeout - 1);
  source->finished(7);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].first);
  EXPECT_EQ(ends[0].second, (std::vector<std::string>{"thunar", "Thunar"}));
  EXPECT_FALSE(source->running());
  // A tick that kept rescheduling itself would keep the dispatcher from becoming idle.
  dispatcher->runUntilIdle();
  EXPECT_TRUE(wire->take().empty()) << "nothing more after the end";
}

TEST_F(XdndSourceTest, MovingBetweenTargetsLeavesTheOldOneAndIgnoresItsAnswers) {
  start(150);
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150"}));
  moveTo(250);
  EXPECT_EQ(wire->take(), (Log{"leave 7", "enter 9", "position 9 250"}));
  // If this answer counted, the release would send a drop to window 9, which has not accepted
  // anything yet.
  source->status(7, true);  // late answer of the window left
  source->buttonReleased();
  EXPECT_TRUE(wire->take().empty()) << "waits for the current target's answer";
  source->status(9, false);
  EXPECT_EQ(wire->take(), (Log{"leave 9"})) << "a refusing target gets no drop";
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].first);
}

TEST_F(XdndSourceTest, WhereNothingTakesDropsTheDragEndsUnacceptedAtOnce) {
  start(20);
  moveTo(40);
  // Without a target there is no answer to wait for, so the drag ends without the clock moving.
  source->buttonReleased();
  EXPECT_TRUE(wire->take().empty());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].first);
  EXPECT_TRUE(ends[0].second.empty());
}

TEST_F(XdndSourceTest, AReleaseSeenOnlyByThePointerQueryEndsTheDragToo) {
  start(150);
  source->status(7, true);
  // buttonReleased() is not called here; the next tick finds the button up. The place is unchanged
  // and already accepted, so the drop follows directly.
  wire->buttonDown = false;
  moveTo(150);
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150", "drop 7"}));
}

TEST_F(XdndSourceTest, TargetsThatNeverAnswerTimeOut) {
  struct Case {
    const char* what;
    bool answerPosition;
    Log messages;
    double after;
  };
  const Case cases[] = {
      {"no status after the release", false, {"enter 7", "position 7 150", "leave 7"}, kXdndStatusTimeout},
      {"no finish after the drop", true, {"enter 7", "position 7 150", "drop 7"}, kXdndFinishTimeout},
  };
  for (const Case& c : cases) {
    ends.clear();
    wire->take();
    start(150);
    if (c.answerPosition) source->status(7, true);
    source->buttonReleased();
    // The two steps end 0.1 s before and 0.1 s after the time-out, counted from the release. In
    // the second case the drop is sent at that same moment.
    dispatcher->advance(c.after - 0.1);
    EXPECT_TRUE(ends.empty()) << c.what;
    dispatcher->advance(0.2);
    EXPECT_EQ(wire->take(), c.messages) << c.what;
    ASSERT_EQ(ends.size(), 1u) << c.what;
    EXPECT_FALSE(ends[0].first) << c.what;
  }
}

TEST_F(XdndSourceTest, AReleaseAfterAMoveWaitsForTheAnswerToTheNewPosition) {
  start(150);
  source->status(7, false);
  moveTo(160);
  wire->take();
  source->status(7, false);
  // No tick passes after this move, so the release itself has to notice it. The refusals given for
  // 150 and 160 do not cover 170, so a new position is sent and its answer awaited.
  wire->x = 170;
  source->buttonReleased();
  EXPECT_EQ(wire->take(), (Log{"position 7 170"})) << "the answer covering the release point decides";
  source->status(7, true);
  EXPECT_EQ(wire->take(), (Log{"drop 7"}));
  source->finished(7);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].first);
}

TEST_F(XdndSourceTest, EscapeLeavesTheTargetUnlessTheDropWasSent) {
  start(150);
  source->cancel();
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150", "leave 7"}));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].first);

  ends.clear();
  start(150);
  source->status(7, true);
  source->buttonReleased();
  // The drop cannot be taken back once sent: no leave follows, and the result still depends on the
  // target's Finished.
  source->cancel();
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150", "drop 7"}));
  source->finished(7);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].first);
}

TEST_F(XdndSourceTest, AVanishedTargetIsForgottenAndEndsADropAtOnce) {
  start(150);
  EXPECT_EQ(wire->watched, (std::vector<std::uint32_t>{7}));
  source->targetVanished(9);
  source->targetVanished(7);
  moveTo(160);
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150", "enter 7", "position 7 160"}))
      << "a drag under way finds the target anew, with nothing to leave";
  source->status(7, true);
  source->buttonReleased();
  EXPECT_EQ(wire->take(), (Log{"drop 7"}));
  source->targetVanished(7);
  ASSERT_EQ(ends.size(), 1u) << "no wait for the finish time-out";
  EXPECT_FALSE(ends[0].first);

  // Closing the module ends a session in any phase; a dropped one is not left.
  ends.clear();
  start(150);
  source->abort();
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150", "leave 7"}));
  ASSERT_EQ(ends.size(), 1u);
  start(150);
  source->status(7, true);
  source->buttonReleased();
  source->abort();
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150", "drop 7"}));
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[1].first);
}

TEST_F(XdndSourceTest, AProxyMayAnswerForItsTarget) {
  start(350);
  EXPECT_EQ(wire->take(), (Log{"enter 11", "position 11 350"}));
  // Answers may name the proxy 12, while the log keeps naming the target, 11. Window 13 is
  // neither, so its Finished is ignored.
  source->status(12, true);
  source->buttonReleased();
  EXPECT_EQ(wire->take(), (Log{"drop 11"}));
  source->finished(13);
  EXPECT_TRUE(ends.empty());
  source->finished(12);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].first);
}

TEST_F(XdndSourceTest, RawMotionMovesTheImageBeforeTheNextTick) {
  start(10);
  // start() has already made queries, so the count is compared with this value and not with zero.
  const int queries = wire->queries;
  wire->x = 150;
  for (int i = 0; i < 5; ++i) source->pointerMoved();
  dispatcher->advance(kXdndMotionDelay);
  EXPECT_EQ(wire->queries, queries + 1) << "motion in between is taken in one query";
  EXPECT_EQ(wire->images.back(), std::make_pair(150, 10));
  EXPECT_TRUE(wire->take().empty()) << "targets hear of it on the tick";
  // Advances over the rest of the interval; the extra microsecond keeps rounding from leaving the
  // clock just short of the tick.
  dispatcher->advance(kXdndPointerInterval - kXdndMotionDelay + 1e-6);
  EXPECT_EQ(wire->take(), (Log{"enter 7", "position 7 150"}));
}

TEST_F(XdndSourceTest, APointerThatCannotBeReadEndsTheDrag) {
  start(150);
  wire->take();
  wire->readable = false;
  // The query in start() succeeded, so these ticks bring one failure fewer than the limit, and the
  // next tick reaches it.
  dispatcher->advance(kXdndPointerInterval * (kXdndMaxFailedQueries - 1) + 1e-6);
  EXPECT_TRUE(ends.empty()) << "a query that fails once is not the end";
  dispatcher->advance(kXdndPointerInterval + 1e-6);
  // The target had been entered, so it is told that the drag has left even though the pointer is
  // lost.
  EXPECT_EQ(wire->take(), (Log{"leave 7"}));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].first);
  EXPECT_FALSE(source->running());
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
