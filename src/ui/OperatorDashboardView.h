#pragma once
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/CharacterModelType.h"
#include "platform/Clock.h"
#include "platform/Observable.h"
#include "scene/graph/Scene.h"
#include "ui/DashboardTick.h"

class QComboBox;
class QFrame;
class QToolButton;

namespace larkspire {
class FaceTrackingState;
class WireframeTrackerScene;
}  // namespace larkspire

namespace larkspire::ui {

class CoalescedRefresh;
class DashboardHeaderBar;
class LightingPanelView;
class OutputPanel;
class SceneView;
class SceneViewScheduler;
class StageControlBar;
class TickScheduler;
class TrackingPanel;

// The operator's window: the toolbar (character, lighting, command window), the frame that holds
// the header bar, the tracking and output panels and the stage control bar, and the 60 Hz tick
// that drives the scene and the outputs from the first show on. Main thread only.
class OperatorDashboardView : public QMainWindow {
 public:
  static constexpr int minimumWidth = 960;
  static constexpr int minimumHeight = 640;

  struct Services {
    DashboardTick tick;
    // Reopens the cue port after a new port was stored.
    std::function<void()> startCueServer;
    std::function<void()> showCommandWindow;
    // Opens the projector window when it is closed, else closes it.
    std::function<void()> toggleProjector;
    // The wireframe preview shown by the tracking panel; none: the shared one.
    WireframeTrackerScene* wireframe = nullptr;
    // The character scene and camera shown by the output panel.
    std::shared_ptr<scene::Scene> characterScene;
    std::shared_ptr<scene::Node> characterCamera;
    // What the panels' scene views join; none: they are not scheduled.
    SceneViewScheduler* sceneViews = nullptr;
    // The value of "ZOL_TMP_SHOW" (none when unset).
    std::optional<std::string> startupShow;
    Clock clock = monotonicSeconds;
    // Called when the operator closes the window.
    std::function<void()> closed;
  };

  // The value of "ZOL_TMP_SHOW" in the environment.
  static std::optional<std::string> startupShowFromEnvironment();
  // The cue port a field text names: spaces and tabs trimmed at both ends, an optional sign and
  // ASCII digits, from 1024 to 65535; none for anything else.
  static std::optional<int64_t> portFromText(const QString& text);

  OperatorDashboardView(FaceTrackingState& state, Services services, QWidget* parent = nullptr);
  ~OperatorDashboardView() override;

  // View-local state.
  bool showLighting() const { return showLighting_; }
  void setShowLighting(bool show);
  bool metersExpanded() const { return metersExpanded_; }
  void setMetersExpanded(bool expanded);
  const QString& oscPortText() const { return oscPortText_; }
  void setOSCPortText(const QString& text);
  // Applies the cue-port text: a valid port is stored and the cue server reopens; any other
  // text is replaced by the current port and nothing else changes.
  void applyOSCPort();

  // Parts of the window, for the panels and tests.
  QComboBox* characterPicker() const { return picker_; }
  QToolButton* lightingButton() const { return lightingButton_; }
  QToolButton* commandWindowButton() const { return commandButton_; }
  QFrame* lightingPopover() const { return popover_; }
  LightingPanelView* lightingPanel() const { return lightingPanel_; }
  TickScheduler& tickScheduler() const { return *scheduler_; }
  DashboardHeaderBar* headerBar() const { return headerBar_; }
  TrackingPanel* trackingPanel() const { return trackingPanel_; }
  OutputPanel* outputPanel() const { return outputPanel_; }
  StageControlBar* stageControlBar() const { return stageBar_; }
  // Runs one tick now (tests and benchmarks; the timer calls the same).
  void tick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildToolbar();
  QWidget* buildFrame();
  void refresh();
  void openLightingPopover();
  void placeLightingPopover();

  FaceTrackingState& state_;
  Services services_;
  bool showLighting_;
  bool metersExpanded_ = false;
  QString oscPortText_;
  bool shownBefore_ = false;

  QComboBox* picker_ = nullptr;
  QToolButton* lightingButton_ = nullptr;
  QToolButton* commandButton_ = nullptr;
  QFrame* popover_ = nullptr;
  LightingPanelView* lightingPanel_ = nullptr;
  DashboardHeaderBar* headerBar_ = nullptr;
  TrackingPanel* trackingPanel_ = nullptr;
  OutputPanel* outputPanel_ = nullptr;
  StageControlBar* stageBar_ = nullptr;
  std::unique_ptr<TickScheduler> scheduler_;
  CoalescedRefresh* refresh_ = nullptr;
  Signal<CharacterModelType>::Subscription modelSubscription_;
};

}  // namespace larkspire::ui
