#pragma once
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/TrackingDetail.h"
#include "core/Vec3f.h"

class QComboBox;
class QLabel;
class QToolButton;

namespace larkspire {
class FaceTrackingState;
class WireframeTrackerScene;
}  // namespace larkspire

namespace larkspire::ui {

class BlendshapeMeters;
class CoalescedRefresh;
class SceneView;
class SceneViewScheduler;

// The left half of the dashboard's middle row: the wireframe preview of the tracked face behind a
// header strip with the landmark detail menu, and a box at the bottom with the blendshape meters
// (six featured or all 52), the range calibration row and the head-pose readouts. Everything
// shown comes from the show state, the wireframe scene and the dashboard's expand flag.
class TrackingPanel : public QWidget {
 public:
  static constexpr std::string_view title = "POINTS COLLECTED (ARKit Wireframe)";
  static constexpr std::string_view caption = "52 Blendshapes \u2022 6-DOF";
  static constexpr std::string_view detailMenuTitle = "Tracking Detail";
  static constexpr const char* expandToolTip = "Show all 52 blendshape data points";
  static constexpr const char* collapseToolTip = "Show fewer data points";

  // "Pitch: 28.6°", "Yaw: -14.3°", "Roll: 0.0°" from the rotation in radians, in single precision.
  static std::array<std::string, 3> poseTexts(const Vec3f& headRotation);
  // "Detailed (53 pts)".
  static std::string detailItemText(TrackingDetail level, int pointCount);

  // The preview joins `scheduler`, when given.
  TrackingPanel(FaceTrackingState& state, WireframeTrackerScene& wireframe,
                SceneViewScheduler* scheduler = nullptr, QWidget* parent = nullptr);

  // Shows the meters collapsed or expanded; the dashboard owns the flag.
  void setMetersExpanded(bool expanded);
  // The expand control was pressed.
  std::function<void()> onToggleMeters;

  SceneView* preview() const { return preview_; }
  QComboBox* detailMenu() const { return detailMenu_; }
  QToolButton* expandButton() const { return expand_; }
  const std::string& expandSymbol() const { return expandSymbol_; }
  BlendshapeMeters* meters() const { return meters_; }
  const std::array<QLabel*, 3>& poseLabels() const { return pose_; }
  // Brings the widgets in line with the show state now instead of at the next pass.
  void refreshNow();

 private:
  void refresh();

  FaceTrackingState& state_;
  WireframeTrackerScene& wireframe_;
  SceneView* preview_ = nullptr;
  QComboBox* detailMenu_ = nullptr;
  QToolButton* expand_ = nullptr;
  std::string expandSymbol_;
  BlendshapeMeters* meters_ = nullptr;
  std::array<QLabel*, 3> pose_{};
  CoalescedRefresh* refresh_ = nullptr;
};

}  // namespace larkspire::ui
