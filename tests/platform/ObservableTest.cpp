#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/Observable.h"

using namespace larkspire;

TEST(Published, EveryAssignmentRunsTheSideEffectThenNotifies) {
  Published<int> value{1};
  std::vector<std::string> log;
  value.setDidSet([&](const int& v) { log.push_back("did " + std::to_string(v)); });
  auto sub = value.subscribe([&](const int& v) { log.push_back("saw " + std::to_string(v)); });
  value = 2;
  value = 2;  // unchanged values notify too
  value.modify([](int& v) { v += 1; });
  value.initialize(9);  // creation: silent
  EXPECT_EQ(log, (std::vector<std::string>{"did 2", "saw 2", "did 2", "saw 2", "did 3", "saw 3"}));
  EXPECT_EQ(value(), 9);
}

TEST(Signal, SlotsMayConnectDisconnectAndEmitWhileRunning) {
  Signal<int> signal;
  std::vector<int> seen;
  std::optional<Signal<int>::Subscription> self, late;
  Signal<int>::Subscription other;
  self = signal.connect([&](const int& v) {
    seen.push_back(v);
    self.reset();   // removes itself while running
    other.reset();  // and the next slot, which must not run
    late = signal.connect([&](const int& w) { seen.push_back(100 + w); });  // runs from the next emit
    if (v == 1) signal.emit(2);                                             // nested emit
  });
  other = signal.connect([&](const int& v) { seen.push_back(-v); });
  signal.emit(1);
  signal.emit(3);
  // Nested emit(2) ran the slot connected during emit(1); the first slot ran once; `other` never.
  EXPECT_EQ(seen, (std::vector<int>{1, 102, 103}));
  EXPECT_EQ(signal.slotCount(), 1u);
}

TEST(Signal, SubscriptionOutlivingTheSignalIsHarmless) {
  Signal<int>::Subscription sub;
  {
    Signal<int> signal;
    sub = signal.connect([](const int&) {});
  }
  sub.reset();
}
