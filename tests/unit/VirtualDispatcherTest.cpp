/*
 * Checks that a repeating timer, delayed work items and a blocking wait share one virtual clock
 * and run in time order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fakes/VirtualDispatcher.h"

using namespace clipvane;

TEST(VirtualDispatcher, QueuesTimersAndWaitingRunInVirtualTime) {
  auto d = std::make_shared<fakes::VirtualDispatcher>(100.0);
  auto q = d->makeQueue("q");
  std::vector<double> ticks;
  auto timer = d->makeTimer(q);
  timer->setHandler([&] { ticks.push_back(d->now()); });
  timer->schedule(0, 33'333'333, 2'000'000);
  timer->resume();
  auto item = std::make_shared<platform::WorkItem>([&] { timer->cancel(); });
  // Tick 30 is due at 30 × 33,333,333 ns = 0.99999999 s, 10 ns before this cancel, so ticks 0 to
  // 30 make 31.
  q->asyncAfter(1.0, item);
  platform::Continuation<int> result;
  q->asyncAfter(2.0, std::make_shared<platform::WorkItem>([&] { result.resume(7); }));
  EXPECT_EQ(result.await(*d), 7);
  EXPECT_DOUBLE_EQ(d->now(), 102.0);
  // Ticks at 100 + n * 33,333,333 ns: the 31st lands just before the cancel at 1.0 s.
  ASSERT_EQ(ticks.size(), 31u);
  EXPECT_DOUBLE_EQ(ticks[0], 100.0);
  EXPECT_NEAR(ticks[29], 100.0 + 29 * 0.033333333, 1e-9);
}
