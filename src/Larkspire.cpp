// The program's entry and composition root: the one place that creates the shared objects and
// connects them, for every launch mode. The launch decision comes from the raw arguments, then:
// - "--run-tests": show state, cue server (handed to the state), cue player; the suite on them;
// - "--snapshot": application object, show state, cue player, scene manager, wireframe scene;
// - "--output-selftest": show state, scene manager and its offscreen output over the publishers;
// - a normal start: application object, tracking receiver, show state, cue server (handed to the
//   state), cue player, scene manager and its offscreen output, the scene view scheduler, wireframe
//   scene, projector and command window, the quit wiring, the dashboard with its menus.
#include <QApplication>
#include <QMenuBar>
#include <QStyleFactory>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/AppCommandMenus.h"
#include "app/ApplicationLifecycle.h"
#include "app/DisplayConnection.h"
#include "app/LaunchDecision.h"
#include "app/MaskSnapshot.h"
#include "app/OutputFrameSharing.h"
#include "app/SelfTestRunner.h"
#include "app/TerminationSignals.h"
#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/OSCCommandCatalog.h"
#include "core/network/QLabOSCServer.h"
#include "core/network/TrackingReceiver.h"
#include "gpu/GPUDevice.h"
#include "outputs/NDIPublisher.h"
#include "outputs/OffscreenOutput.h"
#include "outputs/OutputSelfTest.h"
#include "outputs/SyphonPublisher.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/NeverDestroyed.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/MainQueuePump.h"
#include "ui/OSCCommandWindow.h"
#include "ui/OSCCommandsView.h"
#include "ui/OSCWindowController.h"
#include "ui/OperatorDashboardView.h"
#include "ui/ProjectorWindowController.h"
#include "ui/SceneViewScheduler.h"
#include "ui/UIStyle.h"

using namespace larkspire;

namespace {

// A mode that rendered ends with the device's lanes idle, so that no GL work runs while the exit
// handlers tear the driver down.
void parkDeviceLanes() {
  if (const auto& device = gpu::Device::systemDefault()) device->parkLanes();
}

// The shared cue server, handed to the show state: from now on the cue switch starts and stops it.
QLabOSCServer& connectCueServer(FaceTrackingState& state) {
  QLabOSCServer& server = QLabOSCServer::shared();
  state.setCueServerControl(&server);
  return server;
}

// The offscreen output of the scene manager over the show state and the two shared publishers,
// installed as the manager's output hook; the first frame brings the publishers in line with their
// switches.
std::shared_ptr<OffscreenOutput> installOutputs(MaskSceneManager& sceneManager, FaceTrackingState& state) {
  return installOffscreenOutput(sceneManager, state, neverDestroyed(SyphonPublisher::shared()),
                                neverDestroyed(NDIPublisher::shared()));
}

// The command window's content: remote commands run through the catalogue, as the cue server's do.
ui::OSCCommandsView::Services commandsViewServices(FaceTrackingState& state,
                                                   CharacterAnimationController& player,
                                                   std::function<void()> closeWindow) {
  return {state, player, [](const OSCMessage& message) { return OSCCommandCatalog::dispatch(message); },
          std::move(closeWindow)};
}

// The verification suite on the show state, with the cue server handed to it, and the cue player.
int runVerificationSuite() {
  FaceTrackingState& state = FaceTrackingState::shared();
  QLabOSCServer& cueServer = connectCueServer(state);
  SelfTestRunner::Subjects subjects{
      state, CharacterAnimationController::shared(),
      [](const OSCMessage& message) { return OSCCommandCatalog::dispatch(message); },
      // The suite's last switch-on has its port opened before the end.
      [&cueServer] { cueServer.waitForQueue(); }};
  // 1 when a check failed; the suite starts no video output, so none needs stopping.
  const int status = SelfTestRunner::run(subjects);
  flushConsole();
  return status;
}

// The output self-test on the normal start's output: the scene manager with its offscreen output
// over the two shared publishers, which the test probes. Stops the outputs (letting every frame in
// flight finish) before the end.
int runOutputSelfTest(const std::string& directory) {
  FaceTrackingState& state = FaceTrackingState::shared();
  MaskSceneManager& sceneManager = MaskSceneManager::shared();
  installOutputs(sceneManager, state);
  const auto syphon = OutputSelfTest::probe(SyphonPublisher::shared());
  const auto ndi = OutputSelfTest::probe(NDIPublisher::shared());
  OutputSelfTest::Services services{state,
                                    [&sceneManager] { sceneManager.renderOffscreenFrame(); },
                                    [](double seconds) { MainQueue::shared().runFor(seconds); },
                                    gpu::Device::systemDefault(),
                                    *syphon,
                                    *ndi};
  OutputSelfTest::run(directory, services);
  sceneManager.shutdownOutputs();
  parkDeviceLanes();
  flushConsole();
  return 0;
}

// When nobody chose a platform, try the display first and fall back to the offscreen platform,
// so that a machine without a screen still serves a show by remote command instead of aborting.
// Returns whether the fallback is armed.
bool armOffscreenFallback() {
  if (std::getenv("QT_QPA_PLATFORM")) return false;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string platforms = std::string(wayland && *wayland ? "wayland;xcb" : "xcb") + ";offscreen";
  setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
  return true;
}

// The failed attempts at a display say why in Qt's own words; the program says it in one line.
QtMessageHandler previousHandler = nullptr;
void quietPlatformProbe(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0 && type != QtFatalMsg) return;
  if (previousHandler) previousHandler(type, context, message);
}

// The application object, on the display when one can be opened, else (when nobody chose a
// platform) on the offscreen platform; Fusion style, dark palette. `withoutDisplay` tells whether
// the fallback was taken.
std::unique_ptr<QApplication> makeApplication(int& argc, char** argv, bool& withoutDisplay) {
  const bool fallbackArmed = armOffscreenFallback();
  previousHandler = qInstallMessageHandler(quietPlatformProbe);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previousHandler);
  // Qt takes the user's locale for C's number formatting too; labels and console lines keep the
  // decimal point whatever the desktop's language.
  std::setlocale(LC_NUMERIC, "C");
  withoutDisplay = fallbackArmed && QGuiApplication::platformName() == QLatin1String("offscreen");
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(ui::darkPalette());
  return app;
}

// The snapshot mode: its interface shots need the application object, which works without a
// display too. The show state, the cue player, the scene manager and the wireframe scene; no
// listener or output is started.
int runSnapshot(int& argc, char** argv, const LaunchDecision& launch) {
  bool withoutDisplay = false;
  const auto app = makeApplication(argc, argv, withoutDisplay);
  FaceTrackingState& state = FaceTrackingState::shared();
  CharacterAnimationController& player = CharacterAnimationController::shared();
  const MaskSnapshot::Services services{
      MaskSceneManager::shared(),
      WireframeTrackerScene::shared(),
      state,
      launch.wantsGhost,
      gpu::Device::systemDefault(),
      [&state, &player] {
        return std::make_unique<ui::OSCCommandsView>(commandsViewServices(state, player, [] {}));
      },
  };
  MaskSnapshot::run(launch.directory, services);
  parkDeviceLanes();
  flushConsole();
  return 0;
}

// For the end-to-end tests only, with LARKSPIRE_TRACE_POSE set: the character's pose and look as
// the tick leaves them, at most twice a second.
std::function<void()> poseTrace(MaskSceneManager& manager) {
  if (!std::getenv("LARKSPIRE_TRACE_POSE")) return {};
  return [&manager, last = 0.0]() mutable {
    const double now = monotonicSeconds();
    if (now - last < 0.5 || !manager.maskNode) return;
    last = now;
    const auto& angles = manager.maskNode->eulerAngles();
    double jaw = 0;  // the target map holds lower-case names
    if (auto it = manager.targetNameToIndex.find("jawopen");
        it != manager.targetNameToIndex.end() && manager.morpher)
      jaw = manager.morpher->weight(static_cast<std::size_t>(it->second));
    // The look as the scene applied it.
    const LightingSettings look = manager.appliedLighting.value_or(LightingSettings{});
    char line[256];
    std::snprintf(line, sizeof line,
                  "[PoseTrace] pitch=%.4f yaw=%.4f roll=%.4f jawOpen=%.4f key=%.4f look=", angles.x, angles.y,
                  angles.z, jaw, look.key);
    consoleLine(std::string(line) + escapeForConsole(look.preset));
  };
}

// The end of a show, its outputs shut down: the console's last lines out, then the process ends.
[[noreturn]] void endShow(int status) {
  // Listener threads may still post; nothing may wake a loop that is gone.
  ui::MainQueuePump::uninstall();
  flushConsole();
  // The shared objects and main()'s own are never destroyed; ending here skips every destructor
  // while the listener threads live.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A standard output or error whose reader has gone fails the write instead of ending the show.
  std::signal(SIGPIPE, SIG_IGN);
  // Before Qt strips the options it knows: the decision sees every argument.
  const std::vector<std::string> arguments = captureArguments(argc, argv);
  const LaunchDecision launch = decideLaunch(arguments);
  switch (launch.mode) {
    case LaunchMode::runTests:
      return runVerificationSuite();
    case LaunchMode::snapshot:
      return runSnapshot(argc, argv, launch);
    case LaunchMode::outputSelfTest:
      return runOutputSelfTest(launch.directory);
    case LaunchMode::normal:
      break;
  }

  bool withoutDisplay = false;
  const auto application = makeApplication(argc, argv, withoutDisplay);
  QApplication& app = *application;
  if (withoutDisplay)
    consoleLine(
        "Larkspire: no display could be opened; running without windows (tracking, cues and outputs go on).");
  ui::MainQueuePump::install(&app);
  // A signal to end the program quits it as closing the dashboard does, with the outputs shut down.
  TerminationSignals::install(&app, [](int signal) {
    consoleLine(std::string("Larkspire: ") + TerminationSignals::name(signal) + " received; quitting.");
    QCoreApplication::quit();
  });

  // Listeners first: the receiver opens its ports on its own queue and returns at once; the cue
  // server reads its switch and port from the show state, which loads every stored setting
  // before any window exists.
  TrackingReceiver::shared().startListening();
  FaceTrackingState& state = FaceTrackingState::shared();
  QLabOSCServer& cueServer = connectCueServer(state);
  cueServer.startListening();
  CharacterAnimationController& player = CharacterAnimationController::shared();
  // Scene, lights, look, character; then the offscreen renderer with the two publishers.
  MaskSceneManager& sceneManager = MaskSceneManager::shared();
  const auto offscreenOutput = installOutputs(sceneManager, state);
  // Every scene view joins the one scheduler; the character preview and the projector show the
  // output's frames while it renders.
  ui::SceneViewScheduler sceneViews;
  shareOutputFrames(offscreenOutput, sceneViews);
  WireframeTrackerScene& wireframe = WireframeTrackerScene::shared();
  ui::QtScreenProvider screens;
  ui::ProjectorWindowController projector(state, screens,
                                          [&sceneManager, &sceneViews](const ui::ProjectorScreen&) {
                                            return ui::ProjectorWindowController::makeSceneWindow(
                                                sceneManager.scene, sceneManager.cameraNode, &sceneViews);
                                          });
  ui::OSCWindowController commandWindow([&state, &player, &commandWindow] {
    return std::make_unique<ui::OSCCommandWindow>(
        commandsViewServices(state, player, [&commandWindow] { commandWindow.closeWindow(); }),
        Defaults::standard());
  });

  // Syphon first, then NDI: the manager's order.
  ApplicationLifecycle lifecycle([&sceneManager] { sceneManager.shutdownOutputs(); });
  lifecycle.install(app);

  ui::OperatorDashboardView::Services services;
  services.tick.updateTracking = [&sceneManager, &state, trace = poseTrace(sceneManager)] {
    sceneManager.updateTracking(state);
    if (trace) trace();
  };
  services.tick.updateWireframe = [&wireframe, &state] { wireframe.update(state); };
  services.tick.renderOffscreenFrame = [&sceneManager] { sceneManager.renderOffscreenFrame(); };
  services.tick.renderViews = [&sceneViews](double deadline) { sceneViews.renderViews(deadline); };
  services.startCueServer = [&cueServer] { cueServer.startListening(); };
  services.showCommandWindow = [&commandWindow] { commandWindow.showWindow(); };
  // The menu item and the stage control bar's button share one toggle.
  const std::function<void()> toggleProjector = [&projector] { projector.toggleProjectorFullscreen(); };
  services.toggleProjector = toggleProjector;
  services.wireframe = &wireframe;
  services.characterScene = sceneManager.scene;
  services.characterCamera = sceneManager.cameraNode;
  services.sceneViews = &sceneViews;
  services.startupShow = ui::OperatorDashboardView::startupShowFromEnvironment();
  // Closing the dashboard quits, also while the command window or the projector is open.
  services.closed = [] { QCoreApplication::quit(); };
  ui::OperatorDashboardView dashboard(state, std::move(services));
  AppCommandMenus::install(
      *dashboard.menuBar(),
      AppCommandMenus::forState(state, toggleProjector, [&commandWindow] { commandWindow.toggleWindow(); }));

  // Qt ends the process itself when the X server goes away; the program quits first, as it does
  // when asked to.
  DisplayConnection::onLoss([&lifecycle] {
    consoleLine("Larkspire: the connection to the display broke; quitting.");
    lifecycle.shutDownOutputsOnce();
    endShow(1);
  });

  lifecycle.showDashboard(dashboard);
  endShow(app.exec());
}
