#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Dispatch.h"

using namespace larkspire;

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThread) {
  SerialQueue queue("test");
  std::vector<int> order;
  std::atomic<bool> onQueue{true};
  for (int i = 0; i < 100; ++i)
    queue.async([&, i] {
      order.push_back(i);
      if (!queue.isCurrent()) onQueue = false;
    });
  queue.sync([] {});
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, ReadSourceIsLevelTriggeredAndCancelClosesAtOnce) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  SerialQueue queue("test");
  std::atomic<int> received{0};
  auto id = queue.addReadSource(pair[0], [&] {
    char buf[16];
    // Read one datagram per call: the source must fire again while more are pending.
    if (recv(pair[0], buf, sizeof buf, 0) > 0) ++received;
  });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
  for (int i = 0; i < 200 && received < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(received, 5);
  queue.cancelReadSource(id);
  // The fd is closed by the time cancel returns.
  EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
  send(pair[1], "y", 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(received, 5);
  close(pair[1]);
}

TEST(MainQueue, PostFromAnyThreadRunsOnDrainInOrder) {
  auto& main = MainQueue::shared();
  main.drain();
  EXPECT_TRUE(MainQueue::isMainThread());
  std::vector<int> order;
  std::thread other([&] {
    EXPECT_FALSE(MainQueue::isMainThread());
    for (int i = 0; i < 10; ++i) main.post([&, i] { order.push_back(i); });
  });
  other.join();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(main.runUntil([&] { return order.size() == 10; }, 2.0));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, TimersRunOnTheQueueAfterTheirDelayInDeadlineOrder) {
  SerialQueue queue("test");
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> onQueue{true};
  const double start = monotonicSeconds();
  std::atomic<double> firstAt{0};
  queue.asyncAfter(0.10, [&] {
    std::lock_guard lock(mutex);
    order.push_back(2);
  });
  queue.asyncAfter(0.05, [&] {
    firstAt = monotonicSeconds() - start;
    if (!queue.isCurrent()) onQueue = false;
    std::lock_guard lock(mutex);
    order.push_back(1);
  });
  queue.async([&] {
    std::lock_guard lock(mutex);
    order.push_back(0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  queue.sync([] {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(firstAt.load(), 0.05);
  EXPECT_TRUE(onQueue);
  // A timer still pending when the queue goes never runs.
  bool ran = false;
  {
    SerialQueue shortLived("test");
    shortLived.asyncAfter(60, [&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

TEST(SerialQueue, DestroyedFromItsOwnTaskItFinishesWhatWasQueuedBehindIt) {
  std::promise<void> started, queued, finished;
  std::future<void> allQueued = queued.get_future();
  std::atomic<int> ran{0};
  auto* queue = new SerialQueue("test");
  queue->async([&] {
    started.set_value();
    allQueued.wait();
    delete queue;  // as a device whose last holder lets go on its own thread
    ++ran;
  });
  // Queued while the first task runs, so that they wait in the queue, not in a batch taken already.
  started.get_future().wait();
  queue->async([&] { ++ran; });
  queue->async([&] { finished.set_value(); });
  queued.set_value();
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(ran, 2);
}

TEST(SerialQueue, ParkedItLetsTheTaskInProgressFinishAndRunsNothingMore) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  std::atomic<int> handled{0}, ran{0};
  std::atomic<bool> started{false}, inProgressDone{false};
  {
    SerialQueue queue("test");
    queue.addReadSource(pair[0], [&] { ++handled; });  // never read: readable for good once sent to
    queue.async([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      inProgressDone = true;
    });
    queue.async([&] { ++ran; });
    while (!started) std::this_thread::yield();
    queue.park(5.0);
    EXPECT_TRUE(inProgressDone);
    queue.async([&] { ++ran; });
    queue.asyncAfter(0.01, [&] { ++ran; });
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(handled, 0);
  }  // a parked queue can still be destroyed
  EXPECT_EQ(ran, 0);
  close(pair[1]);
}

TEST(LifetimeToken, GuardedTasksOfAGoneOwnerDoNothing) {
  int ran = 0;
  MainQueue::Task kept;
  {
    LifetimeToken token;
    MainQueue::Task task = token.guard([&] { ++ran; });
    task();
    kept = task;
  }
  kept();
  EXPECT_EQ(ran, 1);
}

// A hand-off under test: drops are counted against a fake timer whose tasks the test runs.
class Handoff : public ::testing::Test {
 protected:
  void SetUp() override { main.drain(); }
  BoundedHandoff make(BoundedHandoff::Limits limits) {
    return BoundedHandoff("Test", "datagram", limits, [this](double seconds, MainQueue::Task task) {
      delays.push_back(seconds);
      timers.push_back(std::move(task));
    });
  }
  void fireTimers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& task : due) task();
  }
  larkspire::testing::ConsoleCapture console;
  MainQueue& main = MainQueue::shared();
  std::vector<double> delays;
  std::vector<MainQueue::Task> timers;
};

// Each window of drops is reported whole when it ends, one line per window; nothing while no drop
// happens.
TEST_F(Handoff, ReportsEachOneSecondWindowOfDropsWhenItEnds) {
  BoundedHandoff handoff = make({3, 1 << 20});
  int ran = 0;
  for (int i = 0; i < 10; ++i) handoff.post([&] { ++ran; }, 0);
  EXPECT_EQ(handoff.pending(), 3u);
  EXPECT_EQ(handoff.dropped(), 7u);
  EXPECT_TRUE(console.lines().empty()) << "reported at the end of the window";
  EXPECT_EQ(delays, std::vector<double>{1.0}) << "one timer per window";
  fireTimers();
  EXPECT_EQ(console.lines(), std::vector<std::string>{"[Test] Main queue busy: dropped 7 datagrams"});

  handoff.post([&] { ++ran; }, 0);
  fireTimers();
  EXPECT_EQ(console.lines().back(), "[Test] Main queue busy: dropped 1 datagram");
  EXPECT_EQ(console.lines().size(), 2u);
  fireTimers();
  EXPECT_EQ(console.lines().size(), 2u);

  EXPECT_EQ(main.drain(), 3u);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(handoff.pending(), 0u);
  EXPECT_TRUE(handoff.post([&] { ++ran; }, 0));
  main.drain();
  EXPECT_EQ(ran, 4);
  EXPECT_TRUE(timers.empty());
}

// The bytes the waiting hand-offs hold are capped as well as their number.
TEST_F(Handoff, CapsTheBytesTheWaitingHandoffsHold) {
  const std::size_t each = 10000;
  BoundedHandoff handoff =
      make({1000, 5 * (each + BoundedHandoff::taskOverhead) + BoundedHandoff::taskOverhead});
  for (int i = 0; i < 8; ++i) handoff.post([] {}, each);
  EXPECT_EQ(handoff.pending(), 5u);
  EXPECT_EQ(handoff.pendingBytes(), 5 * (each + BoundedHandoff::taskOverhead));
  EXPECT_FALSE(handoff.post([] {}, each));
  EXPECT_EQ(handoff.dropped(), 4u);
  EXPECT_TRUE(handoff.post([] {}, 0)) << "a small one still fits";
  main.drain();
  EXPECT_EQ(handoff.pendingBytes(), 0u);
  EXPECT_TRUE(handoff.post([] {}, each));
  main.drain();
}
