#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <atomic>
#include <future>
#include <thread>

#include "UITestSupport.h"
#include "gpu/GPUDevice.h"
#include "scene/MaskSceneManager.h"
#include "ui/ProjectorWindowController.h"
#include "ui/SceneView.h"
#include "ui/SceneViewScheduler.h"

using namespace larkspire;
using namespace larkspire::ui;

TEST(SceneViewScheduler, AViewRendersOnlyWhenItFitsBeforeTheDeadline) {
  EXPECT_TRUE(SceneViewScheduler::fits(10.0, 10.016, 0.010));
  EXPECT_FALSE(SceneViewScheduler::fits(10.0, 10.016, 0.015));  // the margin is kept
  EXPECT_FALSE(SceneViewScheduler::fits(10.02, 10.016, 0.0));   // a late tick leaves nothing
}

TEST(SceneView, WithoutADeviceItPaintsBlackAndNeverRenders) {
  auto scene = scene::Scene::make();
  SceneView view(scene, scene::Node::make(), nullptr, nullptr, [] { return std::shared_ptr<gpu::Device>(); });
  view.resize(64, 48);
  view.show();
  larkspire::testing::settle();
  EXPECT_TRUE(view.wantsFrame());
  EXPECT_FALSE(view.renderFrame());
  const QImage shot = view.grab().toImage();
  EXPECT_EQ(shot.pixelColor(32, 24), QColor(Qt::black));
}

TEST(SceneView, ShowsTheCharacterSceneRenderedByTheDevice) {
  if (!gpu::Device::systemDefault()) GTEST_SKIP() << "no OpenGL 3.3 device";
  MaskSceneManager manager(LightingSettings::theatrical(), 1.2f, CharacterModelType::theatricalMask);
  SceneView view(manager.scene, manager.cameraNode);
  view.resize(480, 540);
  view.show();
  larkspire::testing::settle();
  ASSERT_TRUE(larkspire::testing::renderUntilPresented(view));
  larkspire::testing::settle();
  const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(LARKSPIRE_TEST_OUTPUT_DIR);
  shot.save(QStringLiteral(LARKSPIRE_TEST_OUTPUT_DIR "/scene_view_mask.png"));
  // The mask stands lit in the middle over the black of the panel.
  const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
  EXPECT_GT(centre.red() + centre.green() + centre.blue(), 60);
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(Qt::black));
}

// Making the renderer waits for the device's lanes, which the output's frames may keep busy: the
// caller (the tick) never waits for it.
TEST(SceneView, MakingItsRendererNeverHoldsUpTheCaller) {
  if (!gpu::Device::systemDefault()) GTEST_SKIP() << "no OpenGL 3.3 device";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> releasedByWatchdog{false};
  SceneView view(scene::Scene::make(), scene::Node::make(), nullptr, nullptr, [released] {
    released.wait();
    return gpu::Device::systemDefault();
  });
  view.resize(64, 48);
  view.show();
  larkspire::testing::settle();
  // Should a call wait for the device, the watchdog lets it go after a while, and says so.
  std::thread watchdog([&, watched = released] {
    if (watched.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      releasedByWatchdog = true;
      release.set_value();
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(view.renderFrame()) << "the renderer is still being made";
  EXPECT_FALSE(releasedByWatchdog.load());
  if (!releasedByWatchdog) release.set_value();
  watchdog.join();
  EXPECT_TRUE(larkspire::testing::renderUntilPresented(view));
}

// The views handed a scheduler are rendered by it until they are destroyed; a view handed none
// is left alone.
TEST(SceneViewScheduler, TheViewsHandedItJoinItUntilTheyAreDestroyed) {
  if (!gpu::Device::systemDefault()) GTEST_SKIP() << "no OpenGL 3.3 device";
  const auto scene = scene::Scene::make();
  const auto camera = scene::Node::make();
  SceneViewScheduler scheduler;
  auto view = std::make_unique<SceneView>(scene, camera, &scheduler);
  ProjectorWindowController::Window projector =
      ProjectorWindowController::makeSceneWindow(scene, camera, &scheduler);
  auto* projectorView = static_cast<SceneView*>(projector.view);
  SceneView alone(scene, camera);
  for (QWidget* widget :
       {static_cast<QWidget*>(view.get()), projector.window.get(), static_cast<QWidget*>(&alone)}) {
    widget->resize(64, 48);
    widget->show();
  }
  larkspire::testing::settle();

  QElapsedTimer elapsed;
  elapsed.start();
  while ((view->framesPresented() == 0 || projectorView->framesPresented() == 0) &&
         elapsed.elapsed() < 20000) {
    scheduler.renderViews(monotonicSeconds() + 10.0);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_GT(view->framesPresented(), 0u);
  EXPECT_GT(projectorView->framesPresented(), 0u);
  EXPECT_FALSE(alone.isRendererReady()) << "a view handed no scheduler never rendered";

  view.reset();
  projector.window.reset();
  const uint64_t rendered = scheduler.framesRendered();
  for (int i = 0; i < 3; ++i) scheduler.renderViews(monotonicSeconds() + 10.0);
  EXPECT_EQ(scheduler.framesRendered(), rendered) << "the destroyed views left the scheduler";
}
