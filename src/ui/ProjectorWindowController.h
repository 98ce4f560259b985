#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include "scene/graph/Scene.h"

class QScreen;

namespace larkspire {
class FaceTrackingState;
}

namespace larkspire::ui {

class SceneViewScheduler;

// One display as the projector sees it.
struct ProjectorScreen {
  uintptr_t id = 0;           // tells screens apart; the QScreen's address in production
  QString name;               // shown in the console line
  QRect geometry;             // the whole frame, panels included
  QScreen* screen = nullptr;  // the Qt screen, or none for a test's screens
};

// The system's screens in the system's order, the main screen, and word of a screen that goes away.
class ScreenProvider {
 public:
  virtual ~ScreenProvider() = default;
  virtual std::vector<ProjectorScreen> screens() const = 0;
  virtual std::optional<ProjectorScreen> mainScreen() const = 0;
  // Called with a screen that was removed, while its Qt screen still exists.
  std::function<void(const ProjectorScreen&)> screenRemoved;
};

// QGuiApplication's screens; index 0 is the primary screen.
class QtScreenProvider : public ScreenProvider {
 public:
  QtScreenProvider();
  ~QtScreenProvider() override;
  std::vector<ProjectorScreen> screens() const override;
  std::optional<ProjectorScreen> mainScreen() const override;
  static ProjectorScreen describe(QScreen* screen);

 private:
  QMetaObject::Connection removed_;
};

// The borderless full-screen window that shows the character scene on a projector or a second
// display. Main thread only.
class ProjectorWindowController {
 public:
  // A made window: the top-level window, not yet shown, and the scene view inside it.
  struct Window {
    std::unique_ptr<QWidget> window;
    QWidget* view = nullptr;
  };
  // Makes the window for a screen; the production one shows the character scene.
  using WindowFactory = std::function<Window(const ProjectorScreen&)>;

  // A window whose whole content is a scene view of `scene` through `cameraNode`, which joins
  // `scheduler` when given.
  static Window makeSceneWindow(std::shared_ptr<scene::Scene> scene, std::shared_ptr<scene::Node> cameraNode,
                                SceneViewScheduler* scheduler = nullptr);

  ProjectorWindowController(FaceTrackingState& state, ScreenProvider& screens, WindowFactory makeWindow);
  ~ProjectorWindowController();
  ProjectorWindowController(const ProjectorWindowController&) = delete;
  ProjectorWindowController& operator=(const ProjectorWindowController&) = delete;

  // Closes the projector when it is open, else opens it.
  void toggleProjectorFullscreen();
  // Opens the window on the chosen screen (callers use the toggle, which opens only when closed).
  void openProjector();
  // Takes the window off the screen and clears the flag; prints its line also when none was open.
  void closeProjector();

  // The second screen of the list when there are two or more, the only one, else the main screen.
  static std::optional<ProjectorScreen> chooseScreen(const std::vector<ProjectorScreen>& screens,
                                                     const std::optional<ProjectorScreen>& mainScreen);

  // Open exactly while `projectorWindow` is set; `sceneView` is set and cleared with it.
  QPointer<QWidget> projectorWindow;
  QPointer<QWidget> sceneView;
  // The screen the open window covers.
  std::optional<ProjectorScreen> projectorScreen;

 private:
  class CloseWatcher;
  void screenWasRemoved(const ProjectorScreen& screen);

  FaceTrackingState& state_;
  ScreenProvider& screens_;
  WindowFactory makeWindow_;
  std::unique_ptr<CloseWatcher> closeWatcher_;
};

}  // namespace larkspire::ui
