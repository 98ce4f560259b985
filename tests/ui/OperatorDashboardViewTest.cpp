#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QTest>
#include <QToolButton>

#include <thread>

#include "UITestSupport.h"
#include "core/ARKitBlendShape.h"
#include "gpu/GPUDevice.h"
#include "platform/Dispatch.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/CoalescedRefresh.h"
#include "ui/DashboardHeaderBar.h"
#include "ui/LightingPanel.h"
#include "ui/MainQueuePump.h"
#include "ui/OperatorDashboardView.h"
#include "ui/OutputPanel.h"
#include "ui/StageControlBar.h"
#include "ui/SymbolIcon.h"
#include "ui/TickScheduler.h"
#include "ui/TrackingPanel.h"

using namespace larkspire;
using namespace larkspire::ui;
using larkspire::testing::settle;

using Dashboard = larkspire::testing::DashboardFixture;

TEST(OperatorDashboardView, FrameAndToolbar) {
  Dashboard d;
  EXPECT_EQ(d.view->minimumSize(), QSize(960, 640));
  EXPECT_EQ(d.view->characterPicker()->count(), 2);
  EXPECT_EQ(d.view->characterPicker()->itemText(0), "Theatrical Mask");
  EXPECT_EQ(d.view->characterPicker()->itemText(1), "Cartoon Ghost");
  EXPECT_EQ(d.view->characterPicker()->width(), 150);
  EXPECT_EQ(d.view->characterPicker()->toolTip(),
            "Select 3D Character Model (Theatrical Mask or Cartoon Ghost)");
  EXPECT_EQ(d.view->lightingButton()->toolTip(), "Lighting options");
  EXPECT_EQ(d.view->commandWindowButton()->toolTip(), "List of OSC commands and movement cues");
  // Each button carries its drawn symbol, whatever icon theme the machine has (here: none).
  QImage icons[2];
  for (int i = 0; i < 2; ++i) {
    QToolButton* button = i == 0 ? d.view->lightingButton() : d.view->commandWindowButton();
    SCOPED_TRACE(button->text().toStdString());
    ASSERT_FALSE(button->icon().isNull());
    icons[i] = button->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
    int inked = 0;
    for (int y = 0; y < icons[i].height(); ++y)
      for (int x = 0; x < icons[i].width(); ++x) inked += qAlpha(icons[i].pixel(x, y)) > 128 ? 1 : 0;
    EXPECT_GT(inked, icons[i].width() * icons[i].height() / 10);
  }
  EXPECT_NE(icons[0], icons[1]);
  EXPECT_TRUE(hasSymbol("lightbulb") && hasSymbol("list.bullet.rectangle"));
  d.view->show();
  settle();
  // Header bar on top, the two panels side by side, the stage control bar at the bottom.
  auto inWindow = [&](QWidget* w) { return QRect(w->mapTo(d.view.get(), QPoint(0, 0)), w->size()); };
  const QRect header = inWindow(d.view->headerBar());
  const QRect tracking = inWindow(d.view->trackingPanel());
  const QRect output = inWindow(d.view->outputPanel());
  const QRect bar = inWindow(d.view->stageControlBar());
  EXPECT_LT(header.bottom(), tracking.top());
  EXPECT_EQ(tracking.top(), output.top());
  EXPECT_LT(tracking.right(), output.left());
  EXPECT_LT(tracking.bottom(), bar.top());
}

TEST(OperatorDashboardView, ApplyOSCPort) {
  struct Case {
    QString text;
    std::optional<int64_t> stored;  // none: rejected
  };
  const Case cases[] = {
      {" 53100 ", 53100},
      {"+1024", 1024},
      {"\u00A01024", 1024},
      {"\t2000\t", 2000},
      {"65535", 65535},
      {"53000", 53000},
      {"1023", {}},
      {"65536", {}},
      {"abc", {}},
      {"53 100", {}},
      {"", {}},
      {"1024\n", {}},
      {"-0", {}},
      {"-1024", {}},
      {"+", {}},
      {"99999999999999999999", {}},
      {"０１０２４", {}},  // full-width digits are no ASCII digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    Dashboard d;
    d.state().oscPort = 53210;
    const std::size_t writes = d.show.store.writeCount();
    d.view->setOSCPortText(c.text);
    d.view->applyOSCPort();
    if (c.stored) {
      EXPECT_EQ(d.state().oscPort(), *c.stored);
      EXPECT_EQ(d.show.store.object("oscCuePort"), DefaultsValue(*c.stored));
      EXPECT_EQ(d.cueServerStarts, 1);
      EXPECT_EQ(d.view->oscPortText(), c.text);  // kept as typed
    } else {
      EXPECT_EQ(d.state().oscPort(), 53210);
      EXPECT_EQ(d.show.store.writeCount(), writes);
      EXPECT_EQ(d.cueServerStarts, 0);
      EXPECT_EQ(d.view->oscPortText(), "53210");
    }
  }
}

TEST(OperatorDashboardView, StartupShowValues) {
  struct Case {
    std::optional<std::string> value;
    bool lighting;
    bool commandWindow;
  };
  const Case cases[] = {{"lighting", true, false}, {"osc", false, true},         {"Lighting", false, false},
                        {"OSC", false, false},     {std::nullopt, false, false}, {"", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Dashboard d(c.value);
    EXPECT_EQ(d.view->showLighting(), c.lighting);
    d.view->show();
    settle();
    EXPECT_EQ(d.view->lightingPopover() != nullptr && d.view->lightingPopover()->isVisible(), c.lighting);
    EXPECT_EQ(d.commandWindowShows, c.commandWindow ? 1 : 0);
  }
}

TEST(OperatorDashboardView, LightingButtonTogglesThePopoverAndDismissalClearsIt) {
  Dashboard d;
  d.view->show();
  settle();
  d.view->lightingButton()->click();
  settle();
  ASSERT_TRUE(d.view->lightingPopover());
  EXPECT_TRUE(d.view->lightingPopover()->isVisible());
  EXPECT_TRUE(d.view->lightingPanel());
  EXPECT_TRUE(d.view->showLighting());
  // Dismissed by a click elsewhere: the popup hides itself.
  d.view->lightingPopover()->hide();
  settle();
  EXPECT_FALSE(d.view->showLighting());
  EXPECT_FALSE(d.view->lightingPopover());
  d.view->lightingButton()->click();
  settle();
  EXPECT_TRUE(d.view->showLighting());
  d.view->lightingButton()->click();
  settle();
  EXPECT_FALSE(d.view->showLighting());
}

// The Lighting button sits near the window's right edge: with the dashboard against the screen's
// right edge (a maximised dashboard) a popover centred under it would lose its values and its
// Reset button past the edge.
TEST(OperatorDashboardView, LightingPopoverStaysOnTheScreen) {
  Dashboard d;
  d.view->show();
  settle();
  const QRect screen = d.view->screen()->availableGeometry();
  QToolButton* button = d.view->lightingButton();
  const QPoint buttonCentre = button->mapTo(d.view.get(), QPoint(button->width() / 2, button->height()));
  // The button's centre 20 pixels inside the screen's right edge.
  d.view->move(screen.right() - 20 - buttonCentre.x(), screen.top());
  settle();
  button->click();
  settle();
  ASSERT_TRUE(d.view->lightingPopover());
  const QRect popover = d.view->lightingPopover()->geometry();
  ASSERT_LE(popover.width(), screen.width());
  EXPECT_TRUE(screen.contains(popover))
      << "popover " << popover.x() << "," << popover.y() << " " << popover.width() << "x" << popover.height();
  // Still below the button.
  EXPECT_GE(popover.top(), button->mapToGlobal(QPoint(0, button->height())).y());
}

// Opened at start ("ZOL_TMP_SHOW=lighting"), the popover goes with the window when the window
// manager places the window after it has been shown (here: a move 20 px down, a title bar's
// height), and with its button when the window is resized.
TEST(OperatorDashboardView, LightingPopoverAtStartFollowsTheWindowsPlacement) {
  Dashboard d("lighting");
  d.view->show();
  settle();
  larkspire::testing::expectPopoverUnderItsButton(*d.view);
  d.view->move(d.view->pos() + QPoint(0, 20));
  settle();
  larkspire::testing::expectPopoverUnderItsButton(*d.view);
  d.view->resize(d.view->width() - 100, d.view->height());
  settle();
  larkspire::testing::expectPopoverUnderItsButton(*d.view);
}

TEST(OperatorDashboardView, CommandWindowButtonOnlyOpens) {
  Dashboard d;
  d.view->commandWindowButton()->click();
  d.view->commandWindowButton()->click();
  EXPECT_EQ(d.commandWindowShows, 2);  // each press shows (or brings forward); none closes
}

TEST(OperatorDashboardView, PickerWritesOnlyOnTheOperatorsChoice) {
  Dashboard d;
  QComboBox* picker = d.view->characterPicker();
  // A remote change shows in the picker without being written back.
  d.state().characterModel = CharacterModelType::cartoonGhost;
  const std::size_t writes = d.show.store.writeCount();
  settle();
  EXPECT_EQ(picker->currentIndex(), 1);
  EXPECT_EQ(d.show.store.writeCount(), writes);
  // The operator picks the mask: stored at once.
  picker->setCurrentIndex(0);
  EXPECT_EQ(d.state().characterModel(),
            CharacterModelType::cartoonGhost);  // a programmatic index is no choice
  Q_EMIT picker->activated(0);
  EXPECT_EQ(d.state().characterModel(), CharacterModelType::theatricalMask);
  EXPECT_EQ(d.show.store.object("characterModel"), DefaultsValue("theatrical_mask"));
}

TEST(OperatorDashboardView, TickRunsEveryStepWithTheOutputsOff) {
  Dashboard d;
  d.state().isSyphonActive = false;
  d.state().isNDIActive = false;
  d.view->tick();
  EXPECT_EQ(d.tickCalls,
            (std::vector<std::string>{"updateTracking", "updateWireframe", "renderOffscreenFrame"}));
}

TEST(OperatorDashboardView, TickStartsAtTheFirstShowAndGoesOnWhileMinimised) {
  Dashboard d;
  EXPECT_FALSE(d.view->tickScheduler().isRunning());
  d.view->showMinimized();
  settle();
  EXPECT_TRUE(d.view->tickScheduler().isRunning());
  const auto before = d.tickCalls.size();
  QTest::qWait(100);
  EXPECT_GT(d.tickCalls.size(), before);
}

// The panels' scene views join the scheduler the dashboard is handed.
TEST(OperatorDashboardView, ThePanelsViewsJoinTheSceneViewScheduler) {
  if (!gpu::Device::systemDefault()) GTEST_SKIP() << "no OpenGL 3.3 device";
  larkspire::testing::TestShow show;
  WireframeTrackerScene wireframe;
  SceneViewScheduler scheduler;
  OperatorDashboardView::Services services;
  services.wireframe = &wireframe;
  services.characterScene = scene::Scene::make();
  services.characterCamera = scene::Node::make();
  services.sceneViews = &scheduler;
  OperatorDashboardView dashboard(show.state(), std::move(services));
  dashboard.show();
  settle();
  SceneView& wireframeView = *dashboard.trackingPanel()->preview();
  SceneView& characterView = *dashboard.outputPanel()->preview();
  QElapsedTimer elapsed;
  elapsed.start();
  while ((wireframeView.framesPresented() == 0 || characterView.framesPresented() == 0) &&
         elapsed.elapsed() < 20000) {
    scheduler.renderViews(monotonicSeconds() + 10.0);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_GT(wireframeView.framesPresented(), 0u);
  EXPECT_GT(characterView.framesPresented(), 0u);
}

TEST(CoalescedRefresh, ManyNotificationsOneRefreshPerPass) {
  larkspire::testing::TestShow show;
  int refreshes = 0;
  CoalescedRefresh refresh([&] { ++refreshes; });
  auto subscription = show.state().blendshapes.subscribe([&](const auto&) { refresh.request(); });
  auto rotation = show.state().headRotation.subscribe([&](const auto&) { refresh.request(); });
  // One Live Link packet: 52 weights and a rotation.
  TrackingWeights weights;
  for (ARKitBlendShape b : arkit::allCases()) weights.set(arkit::rawValue(b), 0.5f);
  show.state().ingestPacket(&weights, Vec3f{0.1f, 0.2f, 0.3f}, std::nullopt, "127.0.0.1:5000");
  EXPECT_EQ(refreshes, 0);
  settle();
  EXPECT_EQ(refreshes, 1);
}

TEST(MainQueuePump, TasksPostedFromAnotherThreadRunOnTheGuiThread) {
  MainQueuePump::install(qApp);
  bool ran = false;
  bool onMain = false;
  std::thread poster([&] {
    MainQueue::shared().post([&] {
      ran = true;
      onMain = MainQueue::isMainThread();
    });
  });
  poster.join();
  for (int i = 0; i < 100 && !ran; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  MainQueuePump::uninstall();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onMain);
}

TEST(OperatorDashboardView, PicturesAtTheDefaultAndTheSmallestSize) {
  Dashboard d;
  TrackingWeights weights;
  weights.set("jawOpen", 0.62f);
  weights.set("mouthSmileLeft", 0.4f);
  weights.set("eyeBlinkRight", 0.9f);
  d.state().ingestPacket(&weights, Vec3f{0.2f, -0.3f, 0.05f}, std::nullopt, "192.168.1.40:50123");
  d.state().setRange("jawOpen", 0.2f, 0.85f);
  d.state().lastQLabCommand = "/larkspire/mask/bow [2.5]";
  d.state().oscStatus = "OSC cues: listening on UDP 53100";
  d.state().isNDIActive = true;
  d.view->show();
  QDir().mkpath(LARKSPIRE_TEST_OUTPUT_DIR);
  for (const QSize size :
       {QSize(1280, 800), QSize(OperatorDashboardView::minimumWidth, OperatorDashboardView::minimumHeight)}) {
    d.view->resize(size);
    settle();
    const QImage shot = d.view->grab().toImage();
    EXPECT_EQ(shot.size(), size * shot.devicePixelRatio());
    shot.save(QStringLiteral(LARKSPIRE_TEST_OUTPUT_DIR "/dashboard_%1x%2.png")
                  .arg(size.width())
                  .arg(size.height()));
  }
}
