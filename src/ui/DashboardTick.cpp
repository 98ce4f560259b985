#include "ui/DashboardTick.h"

namespace larkspire::ui {

void DashboardTick::run(double nextDeadline) const {
  if (updateTracking) updateTracking();
  if (updateWireframe) updateWireframe();
  if (renderOffscreenFrame) renderOffscreenFrame();
  if (renderViews) renderViews(nextDeadline);
}

}  // namespace larkspire::ui
