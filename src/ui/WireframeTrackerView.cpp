#include "ui/WireframeTrackerView.h"

namespace larkspire::ui {

WireframeTrackerView::WireframeTrackerView(WireframeTrackerScene& wireframe, SceneViewScheduler* scheduler,
                                           QWidget* parent, DeviceProvider device)
    : SceneView(wireframe.scene, wireframe.cameraNode, scheduler, parent, std::move(device)) {}

}  // namespace larkspire::ui
