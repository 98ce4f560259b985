#include "UI/SceneViewScheduler.h"

#include <algorithm>

#include "UI/SceneKitContainerView.h"

namespace larkspire::ui {

SceneViewScheduler& SceneViewScheduler::shared() {
  static SceneViewScheduler* scheduler = new SceneViewScheduler();
  return *scheduler;
}

void SceneViewScheduler::add(SceneKitContainerView* view) {
  if (std::find(views_.begin(), views_.end(), view) == views_.end()) views_.push_back(view);
}

void SceneViewScheduler::remove(SceneKitContainerView* view) {
  std::erase(views_, view);
  estimates_.erase(view);
}

void SceneViewScheduler::renderViews(double deadline) {
  for (SceneKitContainerView* view : views_) view->presentCompletedFrame();
  const std::size_t count = views_.size();
  if (count == 0) return;
  start_ = (start_ + 1) % count;
  for (std::size_t i = 0; i < count; ++i) {
    SceneKitContainerView* view = views_[(start_ + i) % count];
    if (!view->wantsFrame()) continue;
    double& estimate = estimates_[view];
    const double now = clock_();
    if (!fits(now, deadline, estimate)) {
      estimate *= estimateDecay;
      ++skipped_;
      continue;
    }
    const bool warm = view->isRendererReady();  // the first frame also builds the renderer
    if (!view->renderFrame()) continue;
    if (warm) estimate = clock_() - now;
    ++rendered_;
  }
}

}  // namespace larkspire::ui
