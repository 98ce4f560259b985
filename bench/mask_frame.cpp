// Output frames of the show scene: the theatrical mask or the ghost in the character scene (camera,
// shadowed key spot, fill and rim lights, environment) through MaskSceneManager, rendered at
// 1920×1080 with 4× multisampling into a ring of output textures, synchronised and read back to
// BGRA on completion, as the offscreen output does. Frames stay in flight: frame n waits only for
// frame n − ring before it is encoded.
//
// - BM_Output/ghost:<0|1>/lanes:<n>: the jaw and the head move every frame; frames per second with
//   1 and N lanes (N = LARKSPIRE_GPU_LANES, else the device default); wall time per frame is the
//   benchmark time, process CPU per frame (every thread, llvmpipe's included) a counter.
// - BM_OutputFloor/...: the same frames with every material unlit (the trivial shader): the floor
//   of geometry, shadow pass, resolve and read-back, measured in the same run.
// - BM_ImageDifference/ghost:<0|1>: at every pose of reference::characterPoses(), a frame on each
//   of the N lanes with lighting per vertex where the renderer allows it, against the single-lane
//   per-pixel reference: one line per pose, and the worst largest channel difference and share
//   of covered pixels off by more than 2 as counters.
// Every row carries the 1-minute load average: rates mean little while other work runs.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CharacterImageReference.h"
#include "core/LightingSettings.h"
#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
#include "scene/MaskSceneManager.h"

using namespace larkspire;

namespace {

using larkspire::bench::processCpuMs;
using larkspire::bench::reportProcessCpu;

constexpr int width = MaskSceneManager::outputWidth;
constexpr int height = MaskSceneManager::outputHeight;

double loadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

int laneCountUnderTest() {
  if (const char* text = std::getenv("LARKSPIRE_GPU_LANES")) {
    const int n = std::atoi(text);
    if (n >= 1 && n <= 8) return n;
  }
  return gpu::Device::defaultLaneCount();
}

std::shared_ptr<gpu::Texture> outputTexture(gpu::Device& device) {
  auto desc = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
  desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
  desc.storageMode = gpu::StorageMode::Managed;
  return device.makeTexture(desc);
}

// One device with its renderer, queue and ring of output textures.
struct Output {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::SceneRenderer> renderer;
  std::vector<std::shared_ptr<gpu::Texture>> ring;
  std::vector<std::shared_ptr<gpu::CommandBuffer>> inFlight;
  std::vector<std::vector<uint8_t>> bytes;

  bool setUp(int lanes, MaskSceneManager& manager) {
    device = gpu::Device::make(lanes);
    if (!device) return false;
    queue = device->makeCommandQueue();
    renderer = gpu::SceneRenderer::make(device);
    if (!renderer) return false;
    renderer->scene = manager.scene;
    renderer->pointOfView = manager.cameraNode;
    const int size = std::max(2, device->laneCount());
    for (int i = 0; i < size; ++i) {
      ring.push_back(outputTexture(*device));
      if (!ring.back()) return false;
    }
    inFlight.resize(ring.size());
    bytes.assign(ring.size(), std::vector<uint8_t>(static_cast<std::size_t>(width) * height * 4));
    return true;
  }

  // Encodes and commits frame n into ring slot n mod size, after that slot's previous frame.
  void frame(long n) {
    const std::size_t slot = static_cast<std::size_t>(n) % ring.size();
    if (inFlight[slot]) inFlight[slot]->waitUntilCompleted();
    auto commandBuffer = queue->makeCommandBuffer();
    renderer->render(0, {0, 0, width, height}, *commandBuffer,
                     gpu::RenderPassDescriptor::clearing(ring[slot]));
    commandBuffer->blitCommandEncoder().synchronizeResource(ring[slot]);
    commandBuffer->addCompletedHandler([texture = ring[slot], out = bytes[slot].data()](gpu::CommandBuffer&) {
      texture->getBytes(out, width * 4, gpu::Region::make2D(0, 0, width, height), 0);
    });
    commandBuffer->commit();
    inFlight[slot] = commandBuffer;
  }

  void drain() {
    for (auto& buffer : inFlight)
      if (buffer) buffer->waitUntilCompleted();
  }
};

struct Stage {
  std::unique_ptr<MaskSceneManager> manager;
  Output single, lanes;
  bool ok = false;
  std::vector<std::pair<std::shared_ptr<scene::Material>, scene::LightingModel>> lit;

  explicit Stage(CharacterModelType model) {
    manager = std::make_unique<MaskSceneManager>(LightingSettings::theatrical(), 1.2f, model);
    if (!manager->morpher || !manager->targetNameToIndex.contains("jawopen")) return;
    ok = single.setUp(1, *manager) && lanes.setUp(laneCountUnderTest(), *manager);
  }

  Output& output(int laneCount) { return laneCount == 1 ? single : lanes; }

  // Every material of the character unlit, or back as built.
  void setUnlit(bool unlit) {
    for (auto& [material, model] : lit) material->lightingModel = model;
    lit.clear();
    if (!unlit) return;
    std::vector<std::shared_ptr<scene::Node>> nodes{manager->maskNode};
    while (!nodes.empty()) {
      const auto node = nodes.back();
      nodes.pop_back();
      if (node->geometry)
        for (const auto& m : node->geometry->materials) {
          if (m->lightingModel == scene::LightingModel::Constant) continue;
          lit.emplace_back(m, m->lightingModel);
          m->lightingModel = scene::LightingModel::Constant;
        }
      for (const auto& child : node->childNodes()) nodes.push_back(child);
    }
  }
};

Stage& stage(bool ghost) {
  static Stage* stages[2] = {};
  Stage*& s = stages[ghost ? 1 : 0];
  if (!s) s = new Stage(ghost ? CharacterModelType::cartoonGhost : CharacterModelType::theatricalMask);
  return *s;
}

void runFrames(benchmark::State& state, bool unlit) {
  Stage& s = stage(state.range(0) != 0);
  if (!s.ok) {
    state.SkipWithError("no OpenGL device or no character");
    return;
  }
  Output& out = s.output(static_cast<int>(state.range(1)));
  s.setUnlit(unlit);
  long frame = 0;
  // Warm the lanes (programs, meshes, shadow maps) before timing.
  for (int i = 0; i < 2 * out.device->laneCount(); ++i) out.frame(frame++);
  out.drain();
  const double cpu = processCpuMs();
  for (auto _ : state) {
    const double t = 0.2 * static_cast<double>(frame);
    reference::applyPose(*s.manager, {"", 0.5 + 0.5 * std::sin(t), 0.1 * std::sin(0.7 * t),
                                      0.3 * std::sin(0.45 * t), 0.05 * std::sin(0.3 * t)});
    out.frame(frame++);
  }
  out.drain();
  reportProcessCpu(state, cpu);
  state.counters["lanes"] = out.device->laneCount();
  state.counters["load_average"] = loadAverage();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  s.setUnlit(false);
  reference::applyPose(*s.manager, {});
}

void BM_Output(benchmark::State& state) {
  runFrames(state, false);
}
void BM_OutputFloor(benchmark::State& state) {
  runFrames(state, true);
}

void BM_ImageDifference(benchmark::State& state) {
  const bool ghost = state.range(0) != 0;
  Stage& s = stage(ghost);
  if (!s.ok) {
    state.SkipWithError("no OpenGL device or no character");
    return;
  }
  s.single.renderer->perVertexLighting = false;
  s.lanes.renderer->perVertexLighting = true;
  int worstMax = 0;
  double worstShare = 0;
  for (auto _ : state) {
    for (const reference::CharacterPose& pose : reference::characterPoses()) {
      reference::applyPose(*s.manager, pose);
      const gpu::RenderedFrame expected = s.single.renderer->snapshot(0, width, height, 4);
      // The lane that renders a snapshot is the next of the queue's turn: one per lane.
      reference::ImageDifference worst;
      for (int lane = 0; lane < s.lanes.device->laneCount(); ++lane) {
        const auto d = reference::compareImages(expected, s.lanes.renderer->snapshot(0, width, height, 4));
        worst.maxChannel = std::max(worst.maxChannel, d.maxChannel);
        worst.shareOffByMoreThan2 = std::max(worst.shareOffByMoreThan2, d.shareOffByMoreThan2);
      }
      std::printf("%-6s %-8s  max difference %3d/255  covered pixels off by more than 2: %.3f %%\n",
                  ghost ? "ghost" : "mask", pose.name.c_str(), worst.maxChannel,
                  worst.shareOffByMoreThan2 * 100);
      worstMax = std::max(worstMax, worst.maxChannel);
      worstShare = std::max(worstShare, worst.shareOffByMoreThan2);
    }
  }
  std::fflush(stdout);
  s.single.renderer->perVertexLighting = true;
  reference::applyPose(*s.manager, {});
  state.counters["max_channel_difference"] = worstMax;
  state.counters["percent_off_by_more_than_2"] = worstShare * 100;
  state.counters["load_average"] = loadAverage();
}

BENCHMARK(BM_Output)
    ->ArgNames({"ghost", "lanes"})
    ->ArgsProduct({{0, 1}, {1, laneCountUnderTest()}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_OutputFloor)
    ->ArgNames({"ghost", "lanes"})
    ->ArgsProduct({{0, 1}, {1, laneCountUnderTest()}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_ImageDifference)->ArgName("ghost")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
