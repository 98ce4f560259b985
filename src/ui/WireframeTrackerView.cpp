#include "ui/WireframeTrackerView.h"

namespace larkspire::ui {

WireframeTrackerView::WireframeTrackerView(WireframeTrackerScene& wireframe, QWidget* parent,
                                           DeviceProvider device)
    : SceneView(wireframe.scene, wireframe.cameraNode, parent, std::move(device)) {}

}  // namespace larkspire::ui
