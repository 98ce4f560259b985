#include "ui/SceneViewScheduler.h"

#include <algorithm>

#include "ui/OutputFrameMirror.h"
#include "ui/SceneView.h"

namespace larkspire::ui {

void SceneViewScheduler::add(SceneView* view) {
  if (std::find(views_.begin(), views_.end(), view) == views_.end()) views_.push_back(view);
}

void SceneViewScheduler::remove(SceneView* view) {
  std::erase(views_, view);
  estimates_.erase(view);
}

void SceneViewScheduler::setOutputFrames(std::shared_ptr<OutputFrameMirror> mirror) {
  if (mirror_) mirror_->setRequests({});
  mirror_ = std::move(mirror);
}

void SceneViewScheduler::renderViews(double deadline) {
  for (SceneView* view : views_) view->presentCompletedFrame();
  std::vector<OutputFrameMirror::Request> requests;
  const bool room = !mirror_ || mirror_->leavesRoomForViews();
  const std::size_t count = views_.size();
  if (count > 0) start_ = (start_ + 1) % count;
  for (std::size_t i = 0; i < count; ++i) {
    SceneView* view = views_[(start_ + i) % count];
    if (!view->isShowing()) continue;
    if (mirror_ && mirror_->serves(*view)) {
      requests.push_back({view->mailbox(), view->pixelSize(), view->devicePixelRatioF()});
      continue;
    }
    if (!view->wantsFrame()) continue;
    if (!room) {
      ++skipped_;
      continue;
    }
    double& estimate = estimates_[view];
    const double now = clock_();
    if (!fits(now, deadline, estimate)) {
      estimate *= estimateDecay;
      ++skipped_;
      continue;
    }
    if (!view->renderFrame()) continue;
    estimate = clock_() - now;
    ++rendered_;
  }
  if (mirror_) mirror_->setRequests(std::move(requests));
}

}  // namespace larkspire::ui
