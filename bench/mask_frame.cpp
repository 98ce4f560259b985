// Output frames of the show scene: the theatrical mask in the character scene (camera, shadowed key
// spot, fill and rim lights, environment) through MaskSceneManager, jawOpen changed every frame,
// rendered at 1920×1080 with 4× multisampling into a ring of output textures, synchronised and
// read back to BGRA on completion, as the offscreen output does. Frames stay in flight: frame n
// waits only for frame n − ring before it is encoded.
//
// - BM_MaskOutput/<lanes>: frames per second with 1 and N lanes (N = LARKSPIRE_GPU_LANES, else the
//   device default); wall time per frame is the benchmark time, process CPU per frame a counter.
// - BM_MaskOutputFloor/<lanes>: the same frames with every material unlit (the trivial shader):
//   the floor of geometry, shadow pass, resolve and read-back.
// - BM_MaskImageDifference: one frame on N lanes with lighting per vertex where the renderer
//   allows it, against the single-lane per-pixel reference: the largest channel difference and the
//   share of covered pixels off by more than 2.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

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

// The machine's 1-minute load average: frame rates mean little while other work runs.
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
    gpu::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = ring[slot];
    pass.colorAttachments[0].loadAction = gpu::LoadAction::Clear;
    pass.colorAttachments[0].storeAction = gpu::StoreAction::Store;
    renderer->render(0, {0, 0, width, height}, *commandBuffer, pass);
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
  std::size_t jawOpen = 0;
  Output single, lanes;
  bool ok = false;

  Stage() {
    manager = std::make_unique<MaskSceneManager>(LightingSettings::theatrical(), 1.2f,
                                                 CharacterModelType::theatricalMask);
    const auto it = manager->targetNameToIndex.find("jawopen");
    if (!manager->morpher || it == manager->targetNameToIndex.end()) return;
    jawOpen = static_cast<std::size_t>(it->second);
    ok = single.setUp(1, *manager) && lanes.setUp(laneCountUnderTest(), *manager);
  }

  Output& output(int laneCount) { return laneCount == 1 ? single : lanes; }

  // Every material of the mask unlit, or back as built.
  void setUnlit(bool unlit) {
    static std::vector<scene::LightingModel> built;
    auto& materials = manager->maskNode->geometry->materials;
    if (built.empty())
      for (const auto& m : materials) built.push_back(m->lightingModel);
    for (std::size_t i = 0; i < materials.size(); ++i)
      materials[i]->lightingModel = unlit ? scene::LightingModel::Constant : built[i];
  }
};

Stage& stage() {
  static Stage* s = new Stage();
  return *s;
}

void runFrames(benchmark::State& state, bool unlit) {
  Stage& s = stage();
  if (!s.ok) {
    state.SkipWithError("no OpenGL device or no mask");
    return;
  }
  Output& out = s.output(static_cast<int>(state.range(0)));
  s.setUnlit(unlit);
  long frame = 0;
  // Warm the lanes (programs, meshes, shadow maps) before timing.
  for (int i = 0; i < 2 * out.device->laneCount(); ++i) out.frame(frame++);
  out.drain();
  const double cpu = processCpuMs();
  for (auto _ : state) {
    s.manager->morpher->setWeight(0.5 + 0.5 * std::sin(0.2 * static_cast<double>(frame)), s.jawOpen);
    out.frame(frame++);
  }
  out.drain();
  reportProcessCpu(state, cpu);
  state.counters["lanes"] = out.device->laneCount();
  state.counters["load_average"] = loadAverage();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  s.setUnlit(false);
}

void BM_MaskOutput(benchmark::State& state) {
  runFrames(state, false);
}
void BM_MaskOutputFloor(benchmark::State& state) {
  runFrames(state, true);
}

void BM_MaskImageDifference(benchmark::State& state) {
  Stage& s = stage();
  if (!s.ok) {
    state.SkipWithError("no OpenGL device or no mask");
    return;
  }
  s.manager->morpher->setWeight(0.6, s.jawOpen);
  s.single.renderer->perVertexLighting = false;
  s.lanes.renderer->perVertexLighting = true;
  int maxDifference = 0;
  double offShare = 0;
  for (auto _ : state) {
    const gpu::RenderedFrame reference = s.single.renderer->snapshot(0, width, height, 4);
    // The lane that renders it is the next of the queue's turn; render one per lane.
    for (int lane = 0; lane < s.lanes.device->laneCount(); ++lane) {
      const gpu::RenderedFrame frame = s.lanes.renderer->snapshot(0, width, height, 4);
      long covered = 0, off = 0;
      for (std::size_t i = 0; i + 3 < frame.bgra.size(); i += 4) {
        if (reference.bgra[i + 3] == 0 && frame.bgra[i + 3] == 0) continue;
        ++covered;
        int worst = 0;
        for (int c = 0; c < 4; ++c)
          worst = std::max(worst, std::abs(int(frame.bgra[i + c]) - int(reference.bgra[i + c])));
        maxDifference = std::max(maxDifference, worst);
        if (worst > 2) ++off;
      }
      offShare = std::max(offShare, covered ? static_cast<double>(off) / static_cast<double>(covered) : 0);
    }
  }
  s.single.renderer->perVertexLighting = true;
  state.counters["max_channel_difference"] = maxDifference;
  state.counters["share_off_by_more_than_2"] = offShare;
}

BENCHMARK(BM_MaskOutput)
    ->ArgName("lanes")
    ->Arg(1)
    ->Arg(laneCountUnderTest())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_MaskOutputFloor)
    ->ArgName("lanes")
    ->Arg(1)
    ->Arg(laneCountUnderTest())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_MaskImageDifference)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
