#include "ui/ProjectorWindowController.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include "core/FaceTrackingState.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "platform/ThreadCheck.h"
#include "ui/SceneView.h"

namespace larkspire::ui {

// ---------------------------------------------------------------------------------------------
// Screens

QtScreenProvider::QtScreenProvider() {
  removed_ = QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, [this](QScreen* screen) {
    if (screenRemoved) screenRemoved(describe(screen));
  });
}

QtScreenProvider::~QtScreenProvider() {
  QObject::disconnect(removed_);
}

ProjectorScreen QtScreenProvider::describe(QScreen* screen) {
  return {reinterpret_cast<uintptr_t>(screen), screen->name(), screen->geometry(), screen};
}

std::vector<ProjectorScreen> QtScreenProvider::screens() const {
  std::vector<ProjectorScreen> out;
  for (QScreen* screen : QGuiApplication::screens()) out.push_back(describe(screen));
  return out;
}

std::optional<ProjectorScreen> QtScreenProvider::mainScreen() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return describe(screen);
}

// ---------------------------------------------------------------------------------------------
// Controller

// Hears the window manager close the projector window (a borderless window has no close button,
// but a key binding of the window manager can still close it), so that the flag follows.
class ProjectorWindowController::CloseWatcher : public QObject {
 public:
  explicit CloseWatcher(ProjectorWindowController& owner) : owner_(owner) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && watched == owner_.projectorWindow.data()) owner_.closeProjector();
    return false;
  }

 private:
  ProjectorWindowController& owner_;
};

ProjectorWindowController::ProjectorWindowController(FaceTrackingState& state, ScreenProvider& screens,
                                                     WindowFactory makeWindow)
    : state_(state),
      screens_(screens),
      makeWindow_(std::move(makeWindow)),
      closeWatcher_(std::make_unique<CloseWatcher>(*this)) {
  screens_.screenRemoved = [this](const ProjectorScreen& screen) { screenWasRemoved(screen); };
}

ProjectorWindowController::~ProjectorWindowController() {
  screens_.screenRemoved = nullptr;
  if (projectorWindow) {
    projectorWindow->removeEventFilter(closeWatcher_.get());
    delete projectorWindow.data();
  }
}

ProjectorWindowController::Window ProjectorWindowController::makeSceneWindow(
    std::shared_ptr<scene::Scene> scene, std::shared_ptr<scene::Node> cameraNode,
    SceneViewScheduler* scheduler) {
  // The view paints black behind the scene's transparent background and renders when the view
  // scheduler finds time after the tick's outputs: the outputs come first.
  Window made{std::make_unique<QWidget>(), nullptr};
  auto* view = new SceneView(std::move(scene), std::move(cameraNode), scheduler, made.window.get());
  auto* layout = new QVBoxLayout(made.window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  made.view = view;
  return made;
}

std::optional<ProjectorScreen> ProjectorWindowController::chooseScreen(
    const std::vector<ProjectorScreen>& screens, const std::optional<ProjectorScreen>& mainScreen) {
  if (screens.size() >= 2) return screens[1];
  if (screens.size() == 1) return screens[0];
  return mainScreen;
}

void ProjectorWindowController::toggleProjectorFullscreen() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (projectorWindow)
    closeProjector();
  else
    openProjector();
}

void ProjectorWindowController::openProjector() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  const std::optional<ProjectorScreen> screen = chooseScreen(screens_.screens(), screens_.mainScreen());
  if (!screen) {
    // Nowhere to put the window: stay closed rather than open a window no one can see.
    consoleLine("[ProjectorWindowController] No screen available");
    return;
  }

  Window made = makeWindow_(*screen);
  QWidget* window = made.window.release();
  // Borderless, above ordinary windows, black behind the scene's transparent background. It is
  // an ordinary top-level window, so it stays up when the application is switched away.
  window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, Qt::black);
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  // Closing the dashboard quits even while the projector is up.
  window->setAttribute(Qt::WA_QuitOnClose, false);
  if (screen->screen) window->setScreen(screen->screen);
  window->setGeometry(screen->geometry);
  window->installEventFilter(closeWatcher_.get());
  window->showFullScreen();
  window->raise();
  window->activateWindow();

  projectorWindow = window;
  sceneView = made.view;
  projectorScreen = screen;
  state_.isProjectorFullscreen = true;
  consoleLine("[ProjectorWindowController] Opened fullscreen projector window on '" +
              screen->name.toStdString() + "'");
}

void ProjectorWindowController::closeProjector() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  if (QWidget* window = projectorWindow.data()) {
    window->removeEventFilter(closeWatcher_.get());
    window->hide();
    // Later, since this may run inside the window's own close event.
    window->deleteLater();
  }
  projectorWindow = nullptr;
  sceneView = nullptr;
  projectorScreen.reset();
  state_.isProjectorFullscreen = false;
  consoleLine("[ProjectorWindowController] Closed projector window.");
}

void ProjectorWindowController::screenWasRemoved(const ProjectorScreen& screen) {
  if (!projectorWindow || !projectorScreen || projectorScreen->id != screen.id) return;
  // The projector's display is gone. Close rather than move: moving would cover the operator's
  // own screen with a borderless window in the middle of a show. The toggle opens it again on
  // whatever screen is chosen then.
  consoleLine("[ProjectorWindowController] Screen '" + screen.name.toStdString() +
              "' was removed; closing the projector window.");
  closeProjector();
}

}  // namespace larkspire::ui
