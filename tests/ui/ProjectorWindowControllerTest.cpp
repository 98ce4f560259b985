// The projector window under the offscreen platform: screen choice, toggling, the flag and the
// console lines, and what happens when the window's screen goes away or the window manager closes
// the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QScreen>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/FaceTrackingState.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"
#include "ui/ProjectorWindowController.h"
#include "ui/SceneView.h"

namespace larkspire::ui {
namespace {

namespace testing = larkspire::testing;

const std::string openedOn = "[ProjectorWindowController] Opened fullscreen projector window on '";
const std::string closed = "[ProjectorWindowController] Closed projector window.";

ProjectorScreen screen(uintptr_t id, const char* name, QRect geometry) {
  return {id, QString::fromUtf8(name), geometry, nullptr};
}

const ProjectorScreen dashboard = screen(1, "Built-in", {0, 0, 1440, 900});
const ProjectorScreen projector = screen(2, "HDMI-1", {1440, 0, 1920, 1080});
const ProjectorScreen third = screen(3, "DP-2", {3360, 0, 1280, 1024});

class FakeScreens : public ScreenProvider {
 public:
  std::vector<ProjectorScreen> list;
  std::optional<ProjectorScreen> main;

  std::vector<ProjectorScreen> screens() const override { return list; }
  std::optional<ProjectorScreen> mainScreen() const override { return main; }

  void remove(uintptr_t id) {
    auto it = std::find_if(list.begin(), list.end(), [id](const ProjectorScreen& s) { return s.id == id; });
    ASSERT_NE(it, list.end());
    const ProjectorScreen gone = *it;
    list.erase(it);
    if (screenRemoved) screenRemoved(gone);
  }
};

void flushDeferredDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class Projector : public ::testing::Test {
 protected:
  ProjectorWindowController& controller() {
    if (!controller_)
      controller_ =
          std::make_unique<ProjectorWindowController>(state, screens, [this](const ProjectorScreen& s) {
            madeFor.push_back(s.name.toStdString());
            ProjectorWindowController::Window w{std::make_unique<QWidget>(), nullptr};
            w.view = new QWidget(w.window.get());
            return w;
          });
    return *controller_;
  }

  void TearDown() override {
    controller_.reset();
    flushDeferredDeletes();
  }

  Defaults store;
  FaceTrackingState state{store, [] { return 100.0; }, [] { return std::string("127.0.0.1"); }};
  FakeScreens screens;
  std::vector<std::string> madeFor;
  testing::ConsoleCapture console;

 private:
  std::unique_ptr<ProjectorWindowController> controller_;
};

TEST_F(Projector, ScreenChoice) {
  struct Case {
    std::vector<ProjectorScreen> list;
    std::optional<ProjectorScreen> main;
    std::optional<uintptr_t> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{}, dashboard, dashboard.id},
      {{dashboard}, dashboard, dashboard.id},
      {{dashboard, projector}, dashboard, projector.id},
      // The second of the system's list, whichever screen is the main one.
      {{dashboard, projector}, projector, projector.id},
      {{dashboard, projector, third}, dashboard, projector.id},
  };
  for (const Case& c : cases) {
    const auto got = ProjectorWindowController::chooseScreen(c.list, c.main);
    ASSERT_EQ(got.has_value(), c.chosen.has_value()) << c.list.size();
    if (got) {
      EXPECT_EQ(got->id, *c.chosen) << c.list.size();
    }
  }
}

TEST_F(Projector, ToggleOpensOnTheSecondScreenThenCloses) {
  screens.list = {dashboard, projector};
  screens.main = dashboard;
  std::vector<bool> flags;
  auto sub = state.isProjectorFullscreen.subscribe([&](const bool& v) { flags.push_back(v); });

  controller().toggleProjectorFullscreen();
  QPointer<QWidget> window = controller().projectorWindow;
  ASSERT_TRUE(window);
  EXPECT_EQ(madeFor, std::vector<std::string>{"HDMI-1"});
  EXPECT_TRUE(controller().sceneView);
  EXPECT_EQ(controller().sceneView->window(), window.data());
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(window->isFullScreen());
  EXPECT_EQ(window->palette().color(QPalette::Window), QColor(Qt::black));
  EXPECT_FALSE(window->testAttribute(Qt::WA_QuitOnClose));
  EXPECT_TRUE(state.isProjectorFullscreen());

  controller().toggleProjectorFullscreen();
  EXPECT_FALSE(controller().projectorWindow);
  EXPECT_FALSE(controller().sceneView);
  EXPECT_FALSE(state.isProjectorFullscreen());
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->isVisible());
  flushDeferredDeletes();
  EXPECT_FALSE(window);

  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{openedOn + "HDMI-1'", closed}));
}

TEST_F(Projector, CloseWithNothingOpenStillClearsTheFlagAndPrints) {
  state.isProjectorFullscreen = true;
  controller().closeProjector();
  EXPECT_FALSE(state.isProjectorFullscreen());
  EXPECT_EQ(console.lines(), std::vector<std::string>{closed});
}

TEST_F(Projector, NoScreenLeavesItClosed) {
  controller().toggleProjectorFullscreen();
  EXPECT_FALSE(controller().projectorWindow);
  EXPECT_TRUE(madeFor.empty());
  EXPECT_FALSE(state.isProjectorFullscreen());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"[ProjectorWindowController] No screen available"});
  // The next toggle tries again once a screen is there.
  screens.list = {dashboard};
  controller().toggleProjectorFullscreen();
  EXPECT_TRUE(controller().projectorWindow);
}

TEST_F(Projector, RemovingTheProjectorsScreenClosesIt) {
  screens.list = {dashboard, projector, third};
  controller().toggleProjectorFullscreen();
  ASSERT_TRUE(controller().projectorWindow);

  screens.remove(third.id);  // another screen: the projector stays
  EXPECT_TRUE(controller().projectorWindow);
  EXPECT_TRUE(state.isProjectorFullscreen());

  screens.remove(projector.id);
  EXPECT_FALSE(controller().projectorWindow);
  EXPECT_FALSE(state.isProjectorFullscreen());
  flushDeferredDeletes();
  EXPECT_EQ(
      console.lines(),
      (std::vector<std::string>{
          openedOn + "HDMI-1'",
          "[ProjectorWindowController] Screen 'HDMI-1' was removed; closing the projector window.", closed}));

  // Opened again, it goes to the only screen left.
  controller().toggleProjectorFullscreen();
  EXPECT_EQ(madeFor.back(), "Built-in");
  screens.remove(dashboard.id);
  EXPECT_FALSE(controller().projectorWindow);
}

TEST_F(Projector, ClosedByTheWindowManager) {
  screens.list = {dashboard};
  controller().toggleProjectorFullscreen();
  QPointer<QWidget> window = controller().projectorWindow;
  ASSERT_TRUE(window);
  window->close();
  EXPECT_FALSE(controller().projectorWindow);
  EXPECT_FALSE(state.isProjectorFullscreen());
  flushDeferredDeletes();
  EXPECT_FALSE(window);
  EXPECT_EQ(console.lines().back(), closed);
  // The toggle opens a new one.
  controller().toggleProjectorFullscreen();
  EXPECT_TRUE(controller().projectorWindow);
}

TEST(ProjectorOnQtScreens, CoversTheChosenScreen) {
  QtScreenProvider provider;
  const auto all = provider.screens();
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE(provider.mainScreen());
  EXPECT_EQ(all.front().screen, QGuiApplication::primaryScreen());

  Defaults store;
  FaceTrackingState state{store, [] { return 100.0; }, [] { return std::string("127.0.0.1"); }};
  testing::ConsoleCapture console;
  ProjectorWindowController controller(state, provider, [](const ProjectorScreen&) {
    return ProjectorWindowController::Window{std::make_unique<QWidget>(), nullptr};
  });
  controller.toggleProjectorFullscreen();
  ASSERT_TRUE(controller.projectorWindow);
  const ProjectorScreen chosen = *ProjectorWindowController::chooseScreen(all, provider.mainScreen());
  EXPECT_EQ(controller.projectorWindow->screen(), chosen.screen);
  EXPECT_EQ(controller.projectorWindow->geometry(), chosen.geometry);
  EXPECT_EQ(console.lines(), std::vector<std::string>{openedOn + chosen.name.toStdString() + "'"});
  controller.closeProjector();
  flushDeferredDeletes();
}

// The production window's view shows the character scene itself, so a character switch shows at
// once without a new view.
TEST(ProjectorSceneWindow, ShowsTheCharacterSceneThroughItsCamera) {
  int builds = 0;
  MaskSceneManager::CharacterBuilders builders{[&] {
                                                 ++builds;
                                                 CharacterBuild b;
                                                 b.node = scene::Node::make("Mask");
                                                 b.morpher = scene::Morpher::make();
                                                 return b;
                                               },
                                               [&] {
                                                 ++builds;
                                                 CharacterBuild b;
                                                 b.node = scene::Node::make("GhostRoot");
                                                 b.morpher = scene::Morpher::make();
                                                 return b;
                                               }};
  MaskSceneManager manager(LightingSettings::theatrical(), 1.2f, CharacterModelType::theatricalMask,
                           builders);
  ProjectorWindowController::Window made =
      ProjectorWindowController::makeSceneWindow(manager.scene, manager.cameraNode);
  auto* view = dynamic_cast<SceneView*>(made.view);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->parentWidget(), made.window.get());
  EXPECT_EQ(view->scene(), manager.scene);
  EXPECT_EQ(view->cameraNode(), manager.cameraNode);
  manager.switchModel(CharacterModelType::cartoonGhost);
  EXPECT_EQ(view->scene(), manager.scene);
  EXPECT_EQ(view->scene()->rootNode()->childNode("GhostRoot", true), manager.maskNode);
}

}  // namespace
}  // namespace larkspire::ui
