#pragma once
#include "UI/SceneKitContainerView.h"
#include "UI/WireframeTrackerScene.h"

namespace larkspire::ui {

// The tracking panel's back layer: the wireframe preview's own scene through its camera, drawn
// by the scene view when the view scheduler finds time after the tick's outputs.
class WireframeTrackerView : public SceneKitContainerView {
 public:
  explicit WireframeTrackerView(WireframeTrackerScene& wireframe = WireframeTrackerScene::shared(),
                                QWidget* parent = nullptr, DeviceProvider device = defaultDevice());
};

}  // namespace larkspire::ui
