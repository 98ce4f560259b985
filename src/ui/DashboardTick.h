#pragma once
#include <functional>

namespace larkspire::ui {

// The three calls of one dashboard tick, in the order they run. The composition root binds them
// to the scene manager and the wireframe preview; tests bind fakes. A step left empty is skipped.
struct DashboardTick {
  std::function<void()> updateTracking;        // the character follows the show state and the cues
  std::function<void()> updateWireframe;       // the wireframe preview follows the show state
  std::function<void()> renderOffscreenFrame;  // the outputs follow their switches and get a frame
  // After the outputs: on-screen views render with what time is left before the next tick.
  std::function<void(double nextDeadline)> renderViews;

  void run(double nextDeadline) const;
};

}  // namespace larkspire::ui
