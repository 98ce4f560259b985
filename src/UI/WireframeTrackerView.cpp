#include "UI/WireframeTrackerView.h"

namespace larkspire::ui {

WireframeTrackerView::WireframeTrackerView(WireframeTrackerScene& wireframe, QWidget* parent,
                                           DeviceProvider device)
    : SceneKitContainerView(wireframe.scene, wireframe.cameraNode, parent, std::move(device)) {}

}  // namespace larkspire::ui
