#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <vector>

#include "UITestSupport.h"
#include "ui/DashboardTick.h"
#include "ui/TickScheduler.h"

using namespace larkspire;
using namespace larkspire::ui;

TEST(TickDeadlines, StayOnTheGridWithoutDrift) {
  const double start = 12345.678;
  const double interval = 1.0 / 60.0;
  TickDeadlines deadlines(start, interval);
  // A day of ticks, each run a little after its deadline: no deadline moves off k / 60.
  for (uint64_t k = 1; k <= 60ull * 60 * 24; ++k) {
    ASSERT_EQ(deadlines.index(), k);
    ASSERT_EQ(deadlines.advance(deadlines.current() + 0.004), 0u);
  }
  EXPECT_DOUBLE_EQ(deadlines.current(), start + static_cast<double>(60ull * 60 * 24 + 1) * interval);
}

TEST(TickDeadlines, ALateTickSkipsTheMissedDeadlines) {
  struct Case {
    const char* what;
    double lateBy;  // in intervals after the current deadline
    uint64_t skipped;
  };
  const Case cases[] = {
      {"on time", 0.0, 0},
      {"just before the next", 0.99, 0},
      {"exactly on the next", 1.0, 1},
      {"three and a half late", 3.5, 3},
      {"a second late", 60.2, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TickDeadlines deadlines(100.0, 0.01);
    const double now = deadlines.current() + c.lateBy * 0.01;
    EXPECT_EQ(deadlines.advance(now), c.skipped);
    // The next deadline is the first one after now: never in the past, never more than one away.
    EXPECT_GT(deadlines.current(), now);
    EXPECT_LE(deadlines.current() - now, 0.01 + 1e-12);
  }
}

TEST(TickScheduler, FakeClockOneTickPerFiringAndNoBurstAfterAStall) {
  double now = 50.0;
  int ticks = 0;
  TickScheduler scheduler([&] { ++ticks; }, [&] { return now; }, 0.1);
  scheduler.start();
  EXPECT_DOUBLE_EQ(scheduler.nextDeadline(), 50.1);
  now = 50.1;
  scheduler.fire();
  EXPECT_EQ(ticks, 1);
  EXPECT_DOUBLE_EQ(scheduler.nextDeadline(), 50.2);
  // The main thread stalls for 0.75 s: one tick when it comes back, then the grid goes on.
  now = 50.95;
  scheduler.fire();
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(scheduler.skippedDeadlines(), 7u);
  EXPECT_NEAR(scheduler.nextDeadline(), 51.0, 1e-9);
  scheduler.stop();
  scheduler.fire();  // a stopped scheduler does nothing
  EXPECT_EQ(ticks, 2);
}

TEST(TickScheduler, RunsFromTheEventLoop) {
  int ticks = 0;
  TickScheduler scheduler([&] { ++ticks; });
  scheduler.start();
  QElapsedTimer elapsed;
  elapsed.start();
  while (ticks < 5 && elapsed.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_GE(ticks, 5);
}

TEST(DashboardTick, RunsItsStepsInOrder) {
  std::vector<std::string> calls;
  DashboardTick tick{[&] { calls.push_back("updateTracking"); }, [&] { calls.push_back("updateWireframe"); },
                     [&] { calls.push_back("renderOffscreenFrame"); },
                     [&](double deadline) { calls.push_back("renderViews " + std::to_string(deadline)); }};
  tick.run(2.5);
  EXPECT_EQ(calls, (std::vector<std::string>{"updateTracking", "updateWireframe", "renderOffscreenFrame",
                                             "renderViews " + std::to_string(2.5)}));
  // A missing step (the wireframe before it exists) is skipped.
  calls.clear();
  tick.updateWireframe = nullptr;
  tick.run(0);
  EXPECT_EQ(calls.size(), 3u);
}
