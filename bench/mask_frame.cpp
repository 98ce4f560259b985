// One output frame of the show scene: the theatrical mask in the character scene (camera, shadowed
// key spot, fill and rim lights, environment), jawOpen changed every frame, morphed, uploaded,
// rendered at 1920×1080 through the scene's camera and read back to BGRA. Argument: sample count.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <cmath>
#include <memory>
#include <vector>

#include "Model/LightingSettings.h"
#include "Platform/GPU/GPUDevice.h"
#include "Platform/GPU/SceneRenderer.h"
#include "Rendering/MaskSceneManager.h"

using namespace larkspire;

namespace {

using larkspire::bench::processCpuMs;
using larkspire::bench::reportProcessCpu;

constexpr int width = MaskSceneManager::outputWidth;
constexpr int height = MaskSceneManager::outputHeight;

struct MaskStage {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<scene::SceneRenderer> renderer;
  std::unique_ptr<MaskSceneManager> manager;
  std::size_t jawOpen = 0;
  std::vector<uint8_t> bytes;

  bool setUp() {
    device = gpu::Device::systemDefault();
    if (!device) return false;
    queue = device->makeCommandQueue();
    auto desc =
        gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
    desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
    desc.storageMode = gpu::StorageMode::Managed;
    texture = device->makeTexture(desc);
    renderer = scene::SceneRenderer::make(device);
    if (!texture || !renderer) return false;
    manager = std::make_unique<MaskSceneManager>(LightingSettings::theatrical(), 1.0f,
                                                 CharacterModelType::theatricalMask);
    const auto it = manager->targetNameToIndex.find("jawopen");
    if (!manager->morpher || it == manager->targetNameToIndex.end()) return false;
    jawOpen = static_cast<std::size_t>(it->second);
    renderer->scene = manager->scene;
    renderer->pointOfView = manager->cameraNode;
    bytes.resize(static_cast<std::size_t>(width) * height * 4);
    return true;
  }
};

MaskStage& stage() {
  static MaskStage* s = [] {
    auto* st = new MaskStage();
    if (!st->setUp()) st->device = nullptr;
    return st;
  }();
  return *s;
}

void BM_MaskFrame(benchmark::State& state) {
  MaskStage& s = stage();
  if (!s.device) {
    state.SkipWithError("no OpenGL device or no mask");
    return;
  }
  s.renderer->sampleCount = static_cast<int>(state.range(0));
  int frame = 0;
  const double cpu = processCpuMs();
  for (auto _ : state) {
    ++frame;
    s.manager->morpher->setWeight(0.5 + 0.5 * std::sin(0.2 * frame), s.jawOpen);
    auto commandBuffer = s.queue->makeCommandBuffer();
    gpu::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = s.texture;
    pass.colorAttachments[0].loadAction = gpu::LoadAction::Clear;
    pass.colorAttachments[0].storeAction = gpu::StoreAction::Store;
    s.renderer->render(0, {0, 0, width, height}, *commandBuffer, pass);
    commandBuffer->blitCommandEncoder().synchronizeResource(s.texture);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    s.texture->getBytes(s.bytes.data(), width * 4, gpu::Region::make2D(0, 0, width, height), 0);
    benchmark::DoNotOptimize(s.bytes.data());
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_MaskFrame)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
