// The dashboard's 60 Hz tick on the main thread, paced at 60 Hz like the real one: the per-tick
// update, the wireframe update, the offscreen frame and the views' pass, then the event loop (the
// views' paint), with a tracking packet per tick.
// - outputs: both off, or both on (Syphon and NDI over their stand-ins: the Syphon copy into shared
//   memory in each frame's buffer, the NDI read-back and send on the NDI queue).
// - views: none, or every view visible: the output panel's character preview and the tracking
//   panel's wireframe view at the dashboard's size (640 x 575), and the projector's 1920 x 1080.
// - reuse: whether the views that show what the output shows paint its frames (the program's
//   wiring) or, as before, render the scene themselves beside the output.
// Counters: "output_fps" frames the output committed and "ndi_fps" frames the NDI runtime got, per
// second of wall time; "preview_fps", "wireframe_fps", "projector_fps" frames each view showed;
// "late_ticks" ticks that ended after the next deadline; "skipped_frames" output frames skipped for
// want of a free texture; "main_ms" the main thread's time per tick (tick, views' pass and event
// loop), "views_ms" the views' pass alone; "process_cpu_ms" CPU of the whole process per tick; "load"
// the machine's one-minute load average at the end. The last line compares the output's frame
// rate with every view visible to the rate without views, both measured in this run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <QApplication>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "BenchSupport.h"
#include "NDIStandIn.h"
#include "StandIns.h"
#include "app/OutputFrameSharing.h"
#include "core/ARKitBlendShape.h"
#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "outputs/NDIPublisher.h"
#include "outputs/OffscreenOutput.h"
#include "outputs/SyphonPublisher.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"
#include "scene/WireframeTrackerScene.h"
#include "ui/DashboardTick.h"
#include "ui/ProjectorWindowController.h"
#include "ui/SceneView.h"
#include "ui/SceneViewScheduler.h"
#include "ui/WireframeTrackerView.h"

using namespace larkspire;

namespace {

constexpr double tickBudget = 1.0 / 60.0;
constexpr int panelWidth = 640;
constexpr int panelHeight = 575;

// The publishers over the stand-ins, made once (the Syphon framework is loaded once per process).
struct Publishers {
  std::shared_ptr<SyphonPublisher> syphon;
  std::shared_ptr<NDIPublisher> ndi;
  NdiStandInCountFn ndiCount = nullptr;
};
Publishers& publishers() {
  static Publishers* p = [] {
    bench::useScratchRuntimeDirectory();
    auto* made = new Publishers;
    made->syphon = std::make_shared<SyphonPublisher>(DynamicLoader::system(), FileProbe::system(),
                                                     bench::standInEnvironment);
    made->ndi = std::make_shared<NDIPublisher>(DynamicLoader::system(), FileProbe::system(),
                                               bench::standInEnvironment);
    return made;
  }();
  return *p;
}

// The widgets need an application; the offscreen platform needs no display.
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

// The output's frame rate by configuration, for the comparison at the end.
std::map<std::string, double>& outputRates() {
  static std::map<std::string, double> rates;
  return rates;
}

void BM_DashboardTick(benchmark::State& state) {
  const bool outputsOn = state.range(0) != 0;
  const bool viewsOn = state.range(1) != 0;
  const bool reuse = state.range(2) != 0;
  if ((outputsOn || viewsOn) && !gpu::Device::systemDefault()) {
    state.SkipWithError("no OpenGL 3.3 device");
    return;
  }
  ensureApplication();
  auto previousSink = setConsoleSinkForTesting([](std::string_view) {});
  Defaults store;
  FaceTrackingState show(store);
  show.isSyphonActive = outputsOn;
  show.isNDIActive = outputsOn;
  MaskSceneManager manager(show);
  WireframeTrackerScene wireframe;
  Publishers& pub = publishers();
  auto output = std::make_shared<OffscreenOutput>(manager, show, pub.syphon, pub.ndi);
  manager.setOutputHook(output);
  ui::SceneViewScheduler scheduler;
  if (reuse) shareOutputFrames(output, scheduler);

  double updateSeconds = 0, wireframeSeconds = 0, offscreenSeconds = 0, viewsSeconds = 0, mainSeconds = 0;
  auto timed = [](double& total, auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    total += seconds(std::chrono::steady_clock::now() - start);
  };
  std::unique_ptr<ui::SceneView> preview;
  std::unique_ptr<ui::WireframeTrackerView> wireframeView;
  ui::ProjectorWindowController::Window projector;
  ui::SceneView* projectorView = nullptr;
  if (viewsOn) {
    preview = std::make_unique<ui::SceneView>(manager.scene, manager.cameraNode);
    wireframeView = std::make_unique<ui::WireframeTrackerView>(wireframe);
    projector = ui::ProjectorWindowController::makeSceneWindow(manager.scene, manager.cameraNode);
    projectorView = static_cast<ui::SceneView*>(projector.view);
    preview->setGeometry(0, 0, panelWidth, panelHeight);
    wireframeView->setGeometry(panelWidth, 0, panelWidth, panelHeight);
    projector.window->setGeometry(0, 0, MaskSceneManager::outputWidth, MaskSceneManager::outputHeight);
    for (QWidget* w : {static_cast<QWidget*>(preview.get()), static_cast<QWidget*>(wireframeView.get()),
                       projector.window.get()})
      w->show();
    QCoreApplication::processEvents();
    for (ui::SceneView* v : {preview.get(), static_cast<ui::SceneView*>(wireframeView.get()), projectorView})
      scheduler.add(v);
  }
  ui::DashboardTick tick{
      [&] { timed(updateSeconds, [&] { manager.updateTracking(show); }); },
      [&] { timed(wireframeSeconds, [&] { wireframe.update(show); }); },
      [&] { timed(offscreenSeconds, [&] { manager.renderOffscreenFrame(); }); },
      [&](double deadline) { timed(viewsSeconds, [&] { scheduler.renderViews(deadline); }); }};

  // A packet per tick, as a phone streams: every weight and the head move.
  BlendshapeWeights weights;
  uint64_t k = 0;
  const int64_t ndiBefore = pub.ndiCount ? pub.ndiCount(ndiStandInFramesReceived) : 0;
  auto nextDeadline = std::chrono::steady_clock::now() + std::chrono::microseconds(16667);
  uint64_t lateTicks = 0;
  const auto runStart = std::chrono::steady_clock::now();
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
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    // The views' paint, and whatever else the event loop has, as the timer would leave it.
    QCoreApplication::processEvents();
    const auto end = std::chrono::steady_clock::now();
    mainSeconds += seconds(end - start);
    // Paced like the timer; a late tick skips the deadlines it missed.
    if (end > nextDeadline) ++lateTicks;
    if (nextDeadline > end) std::this_thread::sleep_until(nextDeadline);
    nextDeadline =
        std::max(nextDeadline, std::chrono::steady_clock::now()) + std::chrono::microseconds(16667);
  }
  const double wall = seconds(std::chrono::steady_clock::now() - runStart);
  bench::reportProcessCpu(state, cpuStart);
  if (!pub.ndiCount && pub.ndi->handle())
    pub.ndiCount = functionFromSymbol<NdiStandInCountFn>(dlsym(pub.ndi->handle(), "ndi_standin_count"));
  const int64_t ndiFrames = pub.ndiCount ? pub.ndiCount(ndiStandInFramesReceived) - ndiBefore : 0;
  manager.shutdownOutputs();
  if (auto mirror = scheduler.outputFrames()) mirror->waitUntilIdle();
  QCoreApplication::processEvents();

  const double n = static_cast<double>(state.iterations());
  state.counters["late_ticks"] = static_cast<double>(lateTicks);
  state.counters["output_fps"] = static_cast<double>(output->framesCommitted()) / wall;
  state.counters["ndi_fps"] = static_cast<double>(ndiFrames) / wall;
  state.counters["skipped_frames"] = static_cast<double>(output->framesSkipped());
  if (viewsOn) {
    state.counters["preview_fps"] = static_cast<double>(preview->framesPresented()) / wall;
    state.counters["wireframe_fps"] = static_cast<double>(wireframeView->framesPresented()) / wall;
    state.counters["projector_fps"] = static_cast<double>(projectorView->framesPresented()) / wall;
  }
  state.counters["update_ms"] = updateSeconds * 1e3 / n;
  state.counters["wireframe_ms"] = wireframeSeconds * 1e3 / n;
  state.counters["offscreen_ms"] = offscreenSeconds * 1e3 / n;
  state.counters["views_ms"] = viewsSeconds * 1e3 / n;
  state.counters["main_ms"] = mainSeconds * 1e3 / n;
  state.counters["budget_share"] = mainSeconds / n / tickBudget;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  state.counters["lanes"] = gpu::Device::systemDefault() ? gpu::Device::systemDefault()->laneCount() : 0;
  if (outputsOn)
    outputRates()[viewsOn ? (reuse ? "views, reusing" : "views, rendering themselves") : "no views"] =
        state.counters["output_fps"];

  // The views go before the scheduler and the output they were added to.
  preview.reset();
  wireframeView.reset();
  projector.window.reset();
  setConsoleSinkForTesting(std::move(previousSink));
}

}  // namespace

BENCHMARK(BM_DashboardTick)
    ->ArgNames({"outputs_on", "views", "reuse"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& rates = outputRates();
  if (const auto base = rates.find("no views"); base != rates.end() && base->second > 0)
    for (const auto& [name, rate] : rates)
      if (name != base->first)
        std::printf("output frame rate with %s / without views: %.2f (%.1f / %.1f fps)\n", name.c_str(),
                    rate / base->second, rate, base->second);
  return 0;
}
