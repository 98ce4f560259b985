#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"

namespace larkspire::ui {

class OutputFrameMirror;
class SceneView;

// Feeds the on-screen scene views after the tick's outputs, with what the outputs leave:
// - a view that shows what the offscreen output shows, while the output renders, paints the
//   output's frames (the output frame mirror makes them into images off the main thread);
// - every other view renders itself, only when its last measured cost fits before the next
//   deadline and the output's frames leave the GPU room, so the views never make a tick late on
//   purpose nor take the outputs' frames.
// Main thread only.
class SceneViewScheduler {
 public:
  // Spare time kept free before the next deadline.
  static constexpr double safetyMargin = 0.002;
  // A skipped view's cost estimate shrinks by this factor per pass, so that one slow frame
  // (a busy machine) does not stop it for good.
  static constexpr double estimateDecay = 0.98;

  explicit SceneViewScheduler(Clock clock = monotonicSeconds) : clock_(std::move(clock)) {}

  // A view handed the scheduler joins it itself; others are added by whoever drives them.
  void add(SceneView* view);
  void remove(SceneView* view);
  // The output's frames, for the views that show what it shows; none: every view renders itself.
  void setOutputFrames(std::shared_ptr<OutputFrameMirror> mirror);
  const std::shared_ptr<OutputFrameMirror>& outputFrames() const { return mirror_; }

  // Whether work of `estimatedCost` seconds started at `now` ends before `deadline` with the margin.
  static bool fits(double now, double deadline, double estimatedCost) {
    return now + estimatedCost + safetyMargin <= deadline;
  }

  // Shows the images that arrived, asks the mirror for the next output frame for the views it
  // serves, then renders the other views that fit before `deadline`, starting each pass one view
  // further on so that a slow view cannot starve the others.
  void renderViews(double deadline);
  // Own renders encoded, and own renders put off (no time left, or no room beside the outputs).
  uint64_t framesRendered() const { return rendered_; }
  uint64_t framesSkipped() const { return skipped_; }

 private:
  Clock clock_;
  std::vector<SceneView*> views_;
  std::unordered_map<SceneView*, double> estimates_;
  std::shared_ptr<OutputFrameMirror> mirror_;
  std::size_t start_ = 0;
  uint64_t rendered_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace larkspire::ui
