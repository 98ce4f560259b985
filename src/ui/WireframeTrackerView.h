#pragma once
#include "scene/WireframeTrackerScene.h"
#include "ui/SceneView.h"

namespace larkspire::ui {

// The tracking panel's back layer: the wireframe preview's own scene through its camera, drawn
// by the scene view when the view scheduler finds time after the tick's outputs.
class WireframeTrackerView : public SceneView {
 public:
  explicit WireframeTrackerView(WireframeTrackerScene& wireframe = WireframeTrackerScene::shared(),
                                SceneViewScheduler* scheduler = nullptr, QWidget* parent = nullptr,
                                DeviceProvider device = defaultDevice());
};

}  // namespace larkspire::ui
