#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/ThreadCheck.h"

using namespace larkspire;

// In the builds that check, a confined API called from the wrong thread aborts and names itself;
// posting to the main queue is the way in from another thread.
TEST(ThreadCheck, ConfinedCallsFromAnotherThreadAbortWithTheirName) {
#if !LARKSPIRE_THREAD_CHECKS
  GTEST_SKIP() << "thread checks are compiled out of this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Defaults store;
  FaceTrackingState state(
      store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); });
  CharacterAnimationController player;
  OSCCommandTarget target{state, player};
  auto offMain = [](auto call) { std::thread(call).join(); };
  EXPECT_DEATH(offMain([&] { state.maskOpacity = 0.5f; }),
               "\\[ThreadCheck\\] .*checkThread.*T = float.* called off the main thread");
  EXPECT_DEATH(offMain([&] { state.recentreNeutralPose(); }),
               "recentreNeutralPose.* called off the main thread");
  EXPECT_DEATH(offMain([&] { player.sample(1.0); }), "sample.* called off the main thread");
  EXPECT_DEATH(offMain([&] { OSCCommandCatalog::dispatch(OSCMessage("/zero"), target); }),
               "dispatch.* called off the main thread");
  SerialQueue queue("checked");
  EXPECT_DEATH(LARKSPIRE_ASSERT_ON_QUEUE(queue), "called off the queue queue");

  queue.sync([&] { LARKSPIRE_ASSERT_ON_QUEUE(queue); });
  std::thread([&] { MainQueue::shared().post([&] { state.maskOpacity = 0.25f; }); }).join();
  MainQueue::shared().drain();
  EXPECT_EQ(state.maskOpacity(), 0.25f);
#endif
}
