// The dashboard's 60 Hz tick on the main thread, paced at 60 Hz like the real one: the per-tick
// update, the wireframe update and the offscreen frame, with both outputs off and with NDI on (a
// stand-in sender that takes every frame), against the 16.7 ms budget; with the projector open,
// also its full-screen scene view, rendered in the time the tick leaves ("late_ticks": ticks that
// ended after the next deadline; "projector_fps": the frames it showed per second). "offscreen_ms" is the
// time the main thread spends in the offscreen frame: with an output on, encoding and any wait on the device;
// process CPU per tick shows what the device's threads spend beside it.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "BenchSupport.h"
#include "Model/ARKitBlendShape.h"
#include "Model/FaceTrackingState.h"
#include "OutputFakes.h"
#include "Platform/Clock.h"
#include "Platform/Console.h"
#include "Platform/Defaults.h"
#include "Platform/GPU/GPUDevice.h"
#include "Rendering/MaskSceneManager.h"
#include "Rendering/OffscreenOutput.h"
#include "UI/DashboardTick.h"
#include "UI/ProjectorWindowController.h"
#include "UI/SceneKitContainerView.h"
#include "UI/SceneViewScheduler.h"
#include "UI/WireframeTrackerScene.h"

using namespace larkspire;

namespace {

constexpr double tickBudget = 1.0 / 60.0;

class CountingNDI : public NDIOutput {
 public:
  bool start() override { return running_ = true; }
  void stop() override { running_ = false; }
  bool isRunning() const override { return running_; }
  int32_t connectionCount() override { return 1; }
  std::optional<std::string> lastError() const override { return std::nullopt; }
  void send(const std::shared_ptr<gpu::Texture>&) override { ++sent; }
  std::atomic<uint64_t> sent{0};

 private:
  bool running_ = false;
};

using bench::NoSyphon;

// The widgets of the projector need an application; the offscreen platform needs no display.
void ensureApplication() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "bench_dashboard_tick";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_DashboardTick(benchmark::State& state) {
  const bool outputsOn = state.range(0) != 0;
  const bool projectorOpen = state.range(1) != 0;
  if ((outputsOn || projectorOpen) && !gpu::Device::systemDefault()) {
    state.SkipWithError("no OpenGL 3.3 device");
    return;
  }
  auto previousSink = setConsoleSinkForTesting([](std::string_view) {});
  Defaults store;
  FaceTrackingState show(store);
  show.isSyphonActive = false;
  show.isNDIActive = outputsOn;
  MaskSceneManager manager(show);
  WireframeTrackerScene wireframe;
  auto ndi = std::make_shared<CountingNDI>();
  manager.setOutputHook(std::make_shared<OffscreenOutput>(manager, show, std::make_shared<NoSyphon>(), ndi));

  double updateSeconds = 0, wireframeSeconds = 0, offscreenSeconds = 0, worstTick = 0;
  auto timed = [](double& total, auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    total += seconds(std::chrono::steady_clock::now() - start);
  };
  ui::ProjectorWindowController::Window projector;
  ui::SceneViewScheduler scheduler;
  std::function<void(double)> renderViews;
  if (projectorOpen) {
    ensureApplication();
    projector = ui::ProjectorWindowController::makeSceneWindow(manager.scene, manager.cameraNode);
    projector.window->setGeometry(0, 0, MaskSceneManager::outputWidth, MaskSceneManager::outputHeight);
    projector.window->show();
    QCoreApplication::processEvents();
    scheduler.add(static_cast<ui::SceneKitContainerView*>(projector.view));
    renderViews = [&](double deadline) {
      scheduler.renderViews(deadline);
      QCoreApplication::processEvents();
    };
  }
  ui::DashboardTick tick{[&] { timed(updateSeconds, [&] { manager.updateTracking(show); }); },
                         [&] { timed(wireframeSeconds, [&] { wireframe.update(show); }); },
                         [&] { timed(offscreenSeconds, [&] { manager.renderOffscreenFrame(); }); },
                         renderViews};

  // A packet per tick, as a phone streams: every weight and the head move.
  BlendshapeWeights weights;
  uint64_t k = 0;
  auto nextDeadline = std::chrono::steady_clock::now() + std::chrono::microseconds(16667);
  uint64_t lateTicks = 0;
  const double cpuStart = bench::processCpuMs();
  for (auto _ : state) {
    const float phase = static_cast<float>(k++) * 0.05f;
    for (ARKitBlendShape b : arkit::allCases())
      weights[std::string(arkit::rawValue(b))] = 0.5f + 0.4f * std::sin(phase + static_cast<float>(b));
    show.ingestPacket(&weights, Vec3f{0.2f * std::sin(phase), 0.3f * std::cos(phase), 0.0f}, std::nullopt,
                      "127.0.0.1:5000");
    const auto start = std::chrono::steady_clock::now();
    // The views get the monotonic time of the next deadline of the 60 Hz grid.
    tick.run(monotonicSeconds() + seconds(nextDeadline - start));
    const auto end = std::chrono::steady_clock::now();
    const double tickSeconds = seconds(end - start);
    worstTick = std::max(worstTick, tickSeconds);
    state.SetIterationTime(tickSeconds);
    // Paced like the timer; a late tick skips the deadlines it missed.
    if (end > nextDeadline) ++lateTicks;
    if (nextDeadline > end) std::this_thread::sleep_until(nextDeadline);
    nextDeadline =
        std::max(nextDeadline, std::chrono::steady_clock::now()) + std::chrono::microseconds(16667);
  }
  manager.shutdownOutputs();
  const double n = static_cast<double>(state.iterations());
  state.counters["late_ticks"] = static_cast<double>(lateTicks);
  if (projectorOpen) {
    auto* view = static_cast<ui::SceneKitContainerView*>(projector.view);
    state.counters["projector_fps"] = static_cast<double>(view->framesPresented()) / (n / 60.0);
    scheduler.remove(view);
  }
  state.counters["update_ms"] = updateSeconds * 1e3 / n;
  state.counters["wireframe_ms"] = wireframeSeconds * 1e3 / n;
  state.counters["offscreen_ms"] = offscreenSeconds * 1e3 / n;
  state.counters["worst_tick_ms"] = worstTick * 1e3;
  state.counters["budget_share"] = (updateSeconds + wireframeSeconds + offscreenSeconds) / n / tickBudget;
  state.counters["frames_sent_per_tick"] = static_cast<double>(ndi->sent.load()) / n;
  bench::reportProcessCpu(state, cpuStart);
  setConsoleSinkForTesting(std::move(previousSink));
}

}  // namespace

BENCHMARK(BM_DashboardTick)
    ->ArgNames({"outputs_on", "projector"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
