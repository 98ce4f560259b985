#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

#include "QtTestSupport.h"
#include "ShowStateFixture.h"
#include "app/AppCommandMenus.h"
#include "app/ApplicationLifecycle.h"
#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"
#include "ui/OSCCommandWindow.h"
#include "ui/OSCWindowController.h"
#include "ui/OperatorDashboardView.h"

using namespace larkspire;
using namespace larkspire::ui;

namespace {

using larkspire::testing::settle;

// The dashboard with its menus and a command window over a test show state.
struct Shell {
  larkspire::testing::TestShow show;
  FaceTrackingState& state = show.state();
  Defaults& store = show.store;
  CharacterAnimationController player;
  int projectorToggles = 0;
  std::unique_ptr<OSCWindowController> controller;
  std::unique_ptr<OperatorDashboardView> dashboard;

  Shell() {
    controller = std::make_unique<OSCWindowController>([this] {
      return std::make_unique<OSCCommandWindow>(
          OSCCommandsView::Services{state, player, [](const OSCMessage&) { return true; },
                                    [this] { controller->closeWindow(); }},
          store);
    });
    OperatorDashboardView::Services services;
    services.showCommandWindow = [this] { controller->showWindow(); };
    services.closed = [] { QCoreApplication::quit(); };
    dashboard = std::make_unique<OperatorDashboardView>(state, std::move(services));
    AppCommandMenus::install(*dashboard->menuBar(), AppCommandMenus::forState(
                                                        state, [this] { ++projectorToggles; },
                                                        [this] { controller->toggleWindow(); }));
  }
  QAction* item(const char* menu, const char* title) {
    return AppCommandMenus::find(*dashboard->menuBar(), menu, title);
  }
  bool commandWindowShown() const {
    return controller->oscWindow() && controller->oscWindow()->isShownToOperator();
  }
};

}  // namespace

// The text a menu shows for an action. Qt reads a single "&" as the mark of a mnemonic (not shown)
// and "&&" as one "&"; iconText() gives the text with that reading.
std::string shown(const QAction* action) {
  return action->iconText().toStdString();
}

TEST(AppCommandMenus, ItemsInOrderWithTheirShortcuts) {
  Shell s;
  std::vector<std::pair<std::string, std::string>> items;
  for (QAction* top : s.dashboard->menuBar()->actions()) {
    items.emplace_back("menu", shown(top));
    for (QAction* a : top->menu()->actions())
      items.emplace_back(a->isSeparator() ? "---" : shown(a), a->shortcut().toString().toStdString());
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"menu", "Stage Control"},
      {"Recentre Neutral Pose", "Ctrl+R"},
      {"Reset Calibration", ""},
      {"---", ""},
      {"Toggle Fullscreen Projector", "Ctrl+P"},
      {"Toggle Syphon Output", ""},
      {"Toggle NDI Output", ""},
      {"Toggle OSC Cues", ""},
      {"menu", "Window"},
      {"OSC Commands & Cues", "Ctrl+O"},
  };
  EXPECT_EQ(items, expected);
  for (QAction* top : s.dashboard->menuBar()->actions())
    for (QAction* a : top->menu()->actions()) {
      if (!a->shortcut().isEmpty()) {
        EXPECT_EQ(a->shortcutContext(), Qt::ApplicationShortcut);
      }
    }
}

TEST(AppCommandMenus, TogglesAreStoredAndDriveTheCueServer) {
  Shell s;
  s.item("Stage Control", "Toggle NDI Output")->trigger();
  EXPECT_TRUE(s.state.isNDIActive());
  EXPECT_EQ(s.store.object("ndiOutputEnabled"), DefaultsValue(true));
  s.item("Stage Control", "Toggle NDI Output")->trigger();
  EXPECT_EQ(s.store.object("ndiOutputEnabled"), DefaultsValue(false));

  EXPECT_TRUE(s.state.isSyphonActive());
  s.item("Stage Control", "Toggle Syphon Output")->trigger();
  EXPECT_FALSE(s.state.isSyphonActive());

  s.item("Stage Control", "Toggle OSC Cues")->trigger();
  EXPECT_FALSE(s.state.isOSCEnabled());
  EXPECT_EQ(s.store.object("isOSCEnabled"), DefaultsValue(false));
  s.item("Stage Control", "Toggle OSC Cues")->trigger();
  EXPECT_TRUE(s.state.isOSCEnabled());
  EXPECT_EQ(s.show.cue().calls, (std::vector<std::string>{"stop:off", "disabled-status", "start:on"}));

  s.item("Stage Control", "Toggle Fullscreen Projector")->trigger();
  EXPECT_EQ(s.projectorToggles, 1);
}

TEST(AppCommandMenus, RecentreAndResetCalibration) {
  Shell s;
  s.state.ingestPacket(nullptr, Vec3f{0.2f, 0.1f, 0.0f}, std::nullopt, "127.0.0.1:1");
  s.dashboard->show();
  settle();
  QTest::keyClick(s.dashboard.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_TRUE(s.state.isCalibrated());
  s.item("Stage Control", "Reset Calibration")->trigger();
  EXPECT_FALSE(s.state.isCalibrated());
}

TEST(AppCommandMenus, CtrlOTogglesTheCommandWindowAlsoFromIt) {
  Shell s;
  s.dashboard->show();
  settle();
  QTest::keyClick(s.dashboard.get(), Qt::Key_O, Qt::ControlModifier);
  settle();
  ASSERT_TRUE(s.commandWindowShown());
  // The command window has the focus now; the shortcut is the application's.
  QTest::keyClick(s.controller->oscWindow(), Qt::Key_O, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(s.commandWindowShown());
  QTest::keyClick(s.dashboard.get(), Qt::Key_O, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(s.commandWindowShown());
  // The toolbar button pressed twice leaves it open.
  s.dashboard->commandWindowButton()->click();
  s.dashboard->commandWindowButton()->click();
  settle();
  EXPECT_TRUE(s.commandWindowShown());
}

TEST(ApplicationLifecycle, ClosingTheDashboardQuitsOnceWithTheCommandWindowOpen) {
  Shell s;
  std::vector<std::string> calls;
  {
    ApplicationLifecycle lifecycle([&] { calls.push_back("shutdownOutputs"); });
    lifecycle.install(*qApp);
    lifecycle.showDashboard(*s.dashboard);
    s.controller->showWindow();
    settle();
    ASSERT_TRUE(s.commandWindowShown());
    QTimer::singleShot(0, s.dashboard.get(), [&] { s.dashboard->close(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::exit(2);
    });
    watchdog.start(5000);
    const int status = QCoreApplication::exec();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    lifecycle.shutDownOutputsOnce();  // a second termination does nothing more
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdownOutputs"}));
}

namespace {

struct RecordingOutputs : MaskSceneManager::OutputHook {
  std::vector<std::string>* calls;
  explicit RecordingOutputs(std::vector<std::string>* c) : calls(c) {}
  void renderOffscreenFrame() override { calls->push_back("renderOffscreenFrame"); }
  void shutdownOutputs() override { calls->push_back("shutdownOutputs"); }
};

CharacterBuild namedBuild(const char* name) {
  CharacterBuild build;
  build.node = scene::Node::make(name);
  return build;
}

}  // namespace

// The composition as the entry file makes it: the picker's choice reaches the scene at the next
// tick, and quitting shuts the outputs down once through the scene manager.
TEST(AppShell, PickerChoiceReachesTheSceneAtTheNextTickAndQuitShutsTheOutputsOnce) {
  Shell s;
  std::vector<std::string> calls;
  MaskSceneManager manager(
      s.state, {[] { return namedBuild("Mask"); }, [] { return namedBuild("Ghost"); }},
      [](double) { return AnimationOutput{}; }, [] { return 10.0; });
  manager.setOutputHook(std::make_shared<RecordingOutputs>(&calls));
  OperatorDashboardView::Services services;
  services.tick.updateTracking = [&] { manager.updateTracking(s.state); };
  services.tick.renderOffscreenFrame = [&] { manager.renderOffscreenFrame(); };
  services.closed = [] { QCoreApplication::quit(); };
  OperatorDashboardView dashboard(s.state, std::move(services));

  QComboBox* picker = dashboard.characterPicker();
  picker->setCurrentIndex(1);
  Q_EMIT picker->activated(1);
  EXPECT_EQ(s.state.characterModel(), CharacterModelType::cartoonGhost);
  EXPECT_EQ(s.store.object("characterModel"), DefaultsValue("cartoon_ghost"));
  EXPECT_EQ(manager.currentModelType, CharacterModelType::theatricalMask);  // not yet
  dashboard.tick();
  EXPECT_EQ(manager.currentModelType, CharacterModelType::cartoonGhost);
  EXPECT_EQ(calls, (std::vector<std::string>{"renderOffscreenFrame"}));

  calls.clear();
  ApplicationLifecycle lifecycle([&] { manager.shutdownOutputs(); });
  lifecycle.install(*qApp);
  lifecycle.showDashboard(dashboard);
  QTimer::singleShot(0, &dashboard, [&] { dashboard.close(); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  lifecycle.shutDownOutputsOnce();
  // Ticks may run while the window comes up on a busy machine; the quit shuts the outputs down
  // once, and last.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdownOutputs"), 1);
  EXPECT_EQ(calls.back(), "shutdownOutputs");
}
