#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Dispatch.h"
#include "TestSupport.h"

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

TEST(BoundedHandoff, DropsBeyondTheCapWithOneLinePerSecond) {
  larkspire::testing::ConsoleCapture console;
  MainQueue::shared().drain();
  double now = 100.0;
  BoundedHandoff handoff("Test", 3, [&] { return now; });
  int ran = 0;
  for (int i = 0; i < 10; ++i) handoff.post([&] { ++ran; });
  EXPECT_EQ(handoff.pending(), 3u);
  EXPECT_EQ(handoff.dropped(), 7u);
  EXPECT_EQ(console.lines().size(), 1u);
  now += 1.5;
  handoff.post([&] { ++ran; });
  ASSERT_EQ(console.lines().size(), 2u);
  EXPECT_EQ(console.lines()[1], "[Test] Main queue busy: dropped 7 datagram(s)");
  MainQueue::shared().drain();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(handoff.pending(), 0u);
  EXPECT_TRUE(handoff.post([&] { ++ran; }));
  MainQueue::shared().drain();
  EXPECT_EQ(ran, 4);
}
