#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Platform/Clock.h"

namespace larkspire::ui {

class SceneKitContainerView;

// Renders the on-screen scene views after the tick's outputs, with the time left before the next
// tick: a view renders only when its last measured cost fits before the deadline, so the views
// never make a tick late on purpose. The outputs come first; the views get what the machine
// can spare. Main thread only.
class SceneViewScheduler {
 public:
  // Spare time kept free before the next deadline.
  static constexpr double safetyMargin = 0.002;
  // A skipped view's cost estimate shrinks by this factor per pass, so that one slow frame
  // (a busy machine, the first frame building the renderer) does not stop it for good.
  static constexpr double estimateDecay = 0.98;

  static SceneViewScheduler& shared();
  explicit SceneViewScheduler(Clock clock = monotonicSeconds) : clock_(std::move(clock)) {}

  void add(SceneKitContainerView* view);
  void remove(SceneKitContainerView* view);

  // Whether work of `estimatedCost` seconds started at `now` ends before `deadline` with the margin.
  static bool fits(double now, double deadline, double estimatedCost) {
    return now + estimatedCost + safetyMargin <= deadline;
  }

  // Shows the frames that completed, then renders the views that fit before `deadline`, starting
  // each pass one view further on so that a slow view cannot starve the others.
  void renderViews(double deadline);
  uint64_t framesRendered() const { return rendered_; }
  uint64_t framesSkipped() const { return skipped_; }

 private:
  Clock clock_;
  std::vector<SceneKitContainerView*> views_;
  std::unordered_map<SceneKitContainerView*, double> estimates_;
  std::size_t start_ = 0;
  uint64_t rendered_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace larkspire::ui
