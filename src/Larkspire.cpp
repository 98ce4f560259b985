// The program's entry and composition root: the launch decision from the raw arguments, then the
// shared objects in launch order (tracking receiver, cue server and with it the show state, cue
// player, scene manager), the dashboard with its menus, and the quit wiring.
#include <QApplication>
#include <QMenuBar>
#include <QStyleFactory>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/AppCommandMenus.h"
#include "app/ApplicationLifecycle.h"
#include "app/LaunchDecision.h"
#include "app/MaskSnapshot.h"
#include "app/OutputFrameSharing.h"
#include "app/SelfTestRunner.h"
#include "app/TerminationSignals.h"
#include "core/FaceTrackingState.h"
#include "core/cues/CharacterAnimationController.h"
#include "core/network/QLabOSCServer.h"
#include "core/network/TrackingReceiver.h"
#include "gpu/GPUDevice.h"
#include "outputs/NDIPublisher.h"
#include "outputs/OffscreenOutput.h"
#include "outputs/OutputSelfTest.h"
#include "outputs/SyphonPublisher.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Dispatch.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/MainQueuePump.h"
#include "ui/OSCWindowController.h"
#include "ui/OperatorDashboardView.h"
#include "ui/ProjectorWindowController.h"
#include "ui/SceneViewScheduler.h"
#include "ui/UIStyle.h"

using namespace larkspire;

namespace {

// A pointer to a process-wide instance that owns nothing: the instance is never destroyed.
template <class T>
std::shared_ptr<T> neverDestroyed(T& instance) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &instance);
}

// A mode that rendered ends with the device's lanes idle, so that no GL work runs while the exit
// handlers tear the driver down.
void parkDeviceLanes() {
  if (const auto& device = gpu::Device::systemDefault()) device->parkLanes();
}

// The output self-test on the shared objects: the scene manager with its offscreen output over the
// two shared publishers. Stops the outputs (letting every frame in flight finish) before the end.
int runOutputSelfTest(const std::string& directory) {
  installSharedOffscreenOutput();
  OutputSelfTest::run(directory);
  MaskSceneManager::shared().shutdownOutputs();
  parkDeviceLanes();
  std::fflush(stdout);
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
// display too. Nothing else is started.
int runSnapshot(int& argc, char** argv, const std::string& directory) {
  bool withoutDisplay = false;
  const auto app = makeApplication(argc, argv, withoutDisplay);
  MaskSnapshot::run(directory);
  parkDeviceLanes();
  std::fflush(stdout);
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

}  // namespace

int main(int argc, char** argv) {
  // Before Qt strips the options it knows: the decision sees every argument.
  const std::vector<std::string> arguments = captureArguments(argc, argv);
  const LaunchDecision launch = decideLaunch(arguments);
  switch (launch.mode) {
    case LaunchMode::runTests:
      // Exits with status 1 itself when a check failed.
      SelfTestRunner::run();
      std::fflush(stdout);
      return 0;
    case LaunchMode::snapshot:
      return runSnapshot(argc, argv, launch.directory);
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
  QLabOSCServer::shared().startListening();
  FaceTrackingState& state = FaceTrackingState::shared();
  CharacterAnimationController::shared();
  // Scene, lights, look, character; then the offscreen renderer with the two publishers, which
  // the first tick brings in line with their switches.
  MaskSceneManager& sceneManager = MaskSceneManager::shared();
  const auto offscreenOutput = installOffscreenOutput(
      sceneManager, state, neverDestroyed(SyphonPublisher::shared()), neverDestroyed(NDIPublisher::shared()));
  // The character preview and the projector show the output's frames while it renders.
  shareOutputFrames(offscreenOutput, ui::SceneViewScheduler::shared());

  // Syphon first, then NDI: the manager's order.
  ApplicationLifecycle lifecycle([&sceneManager] { sceneManager.shutdownOutputs(); });
  lifecycle.install(app);

  ui::OperatorDashboardView::Services services;
  services.tick.updateTracking = [&sceneManager, &state, trace = poseTrace(sceneManager)] {
    sceneManager.updateTracking(state);
    if (trace) trace();
  };
  services.tick.updateWireframe = [&state] { WireframeTrackerScene::shared().update(state); };
  services.tick.renderOffscreenFrame = [&sceneManager] { sceneManager.renderOffscreenFrame(); };
  services.tick.renderViews = [](double deadline) { ui::SceneViewScheduler::shared().renderViews(deadline); };
  services.startCueServer = [] { QLabOSCServer::shared().startListening(); };
  services.showCommandWindow = [] { ui::OSCWindowController::shared().showWindow(); };
  // The menu item and the stage control bar's button share one toggle.
  const std::function<void()> toggleProjector = [] {
    ui::ProjectorWindowController::shared().toggleProjectorFullscreen();
  };
  services.toggleProjector = toggleProjector;
  services.characterScene = sceneManager.scene;
  services.characterCamera = sceneManager.cameraNode;
  services.startupShow = ui::OperatorDashboardView::startupShowFromEnvironment();
  // Closing the dashboard quits, also while the command window or the projector is open.
  services.closed = [] { QCoreApplication::quit(); };
  ui::OperatorDashboardView dashboard(state, std::move(services));
  AppCommandMenus::install(*dashboard.menuBar(), AppCommandMenus::forState(state, toggleProjector, [] {
    ui::OSCWindowController::shared().toggleWindow();
  }));

  lifecycle.applicationDidFinishLaunching(dashboard);
  const int status = app.exec();
  // Listener threads may still post; nothing may wake a loop that is gone.
  ui::MainQueuePump::uninstall();
  std::fflush(stdout);
  // The shared objects are never destroyed; ending here skips static destructors while the
  // listener threads live.
  std::_Exit(status);
}
