#pragma once
#include <QWidget>
#include <memory>
#include <string_view>

#include "scene/graph/Scene.h"

namespace larkspire {
class FaceTrackingState;
}

namespace larkspire::ui {

class CoalescedRefresh;
class ElidedLabel;
class SceneView;
class SceneViewScheduler;

// The right half of the dashboard's middle row: the character as it goes out, seen through the
// output's own camera, with two boxes over its top-left corner: which outputs are switched on, and
// the source name with what each output reports. It only reads.
class OutputPanel : public QWidget {
 public:
  static constexpr std::string_view title = "MASK OUTPUT SENT (WYSIWYG)";
  static constexpr std::string_view sourceName = "Source name: 'Larkspire'";
  static constexpr std::string_view syphonBadgeText = "Syphon: ACTIVE";
  static constexpr std::string_view ndiBadgeText = "NDI: ACTIVE";

  // The preview joins `scheduler`, when given.
  OutputPanel(FaceTrackingState& state, std::shared_ptr<scene::Scene> scene,
              std::shared_ptr<scene::Node> cameraNode, SceneViewScheduler* scheduler = nullptr,
              QWidget* parent = nullptr);

  SceneView* preview() const { return preview_; }
  QWidget* outputBox() const { return outputBox_; }
  QWidget* sourceBox() const { return sourceBox_; }
  QWidget* syphonBadge() const { return syphonBadge_; }
  QWidget* ndiBadge() const { return ndiBadge_; }
  ElidedLabel* syphonStatusLine() const { return syphonStatus_; }
  ElidedLabel* ndiStatusLine() const { return ndiStatus_; }
  // Brings the widgets in line with the show state now instead of at the next pass.
  void refreshNow();

 private:
  void refresh();

  FaceTrackingState& state_;
  SceneView* preview_ = nullptr;
  QWidget* outputBox_ = nullptr;
  QWidget* sourceBox_ = nullptr;
  QWidget* syphonBadge_ = nullptr;
  QWidget* ndiBadge_ = nullptr;
  ElidedLabel* syphonStatus_ = nullptr;
  ElidedLabel* ndiStatus_ = nullptr;
  CoalescedRefresh* refresh_ = nullptr;
};

}  // namespace larkspire::ui
