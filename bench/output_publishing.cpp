// What publishing one 1920×1080 output frame costs on this machine, beside its floors measured in
// the same run: the GPU read-back every frame needs anyway (a synchronize blit), and a plain copy
// of the frame's 8 MB.
// - Syphon publish: the frame's command buffer runs the framework's copy (read-back, then the
//   frame turned bottom-first into the shared segment).
// - Syphon client frame: a client in this process copies the latest frame out of the segment.
// - NDI send: read-back on the NDI queue and the send into the stand-in runtime (which copies the
//   frame), until the runtime has it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "NDIStandIn.h"
#include "StandIns.h"
#include "gpu/GPUDevice.h"
#include "outputs/NDIPublisher.h"
#include "outputs/SyphonPublisher.h"
#include "outputs/SyphonRuntime.h"

using namespace larkspire;
using larkspire::bench::processCpuMs;
using larkspire::bench::reportProcessCpu;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr std::size_t frameBytes = static_cast<std::size_t>(width) * height * 4;

struct Stage {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Texture> texture;
  SyphonPublisher* syphon = nullptr;
  NDIPublisher* ndi = nullptr;
  void* client = nullptr;
  decltype(&SyphonMetalClient_newFrameImage) newFrameImage = nullptr;
  NdiStandInCountFn ndiCount = nullptr;

  bool setUp() {
    bench::useScratchRuntimeDirectory();
    device = gpu::Device::systemDefault();
    if (!device) return false;
    queue = device->makeCommandQueue();
    auto desc =
        gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
    desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
    texture = device->makeTexture(desc);
    if (!texture) return false;
    std::vector<uint8_t> bytes(frameBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    texture->replaceRegion(gpu::Region::make2D(0, 0, width, height), 0, bytes.data(), std::size_t{width} * 4);

    syphon = new SyphonPublisher(DynamicLoader::system(), FileProbe::system(), bench::standInEnvironment);
    ndi = new NDIPublisher(DynamicLoader::system(), FileProbe::system(), bench::standInEnvironment);
    if (!syphon->start(device) || !ndi->start()) return false;
    ndiCount = functionFromSymbol<NdiStandInCountFn>(dlsym(ndi->handle(), "ndi_standin_count"));

    void* h = syphon->frameworkHandle();
    auto servers = functionFromSymbol<decltype(&SyphonServerDirectory_servers)>(
        dlsym(h, "SyphonServerDirectory_servers"));
    auto directory = functionFromSymbol<decltype(&SyphonServerDirectory_sharedDirectory)>(
        dlsym(h, "SyphonServerDirectory_sharedDirectory"));
    auto alloc = functionFromSymbol<decltype(&SyphonMetalClient_alloc)>(dlsym(h, "SyphonMetalClient_alloc"));
    auto init = functionFromSymbol<
        decltype(&SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler)>(
        dlsym(h, "SyphonMetalClient_initWithServerDescription_device_options_newFrameHandler"));
    newFrameImage = functionFromSymbol<decltype(newFrameImage)>(dlsym(h, "SyphonMetalClient_newFrameImage"));
    const void* description = nullptr;
    if (servers(directory(), &description, 1) < 1) return false;
    client = init(alloc(), description, nullptr, nullptr, nullptr);
    publishSyphon();
    return client != nullptr;
  }

  void publishSyphon() {
    auto buffer = queue->makeCommandBuffer();
    syphon->publish(texture, *buffer);
    buffer->commit();
    buffer->waitUntilCompleted();
  }
};

Stage* stage() {
  static Stage* s = [] {
    auto* made = new Stage;
    return made->setUp() ? made : nullptr;
  }();
  return s;
}

void BM_CopyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(frameBytes, 1), to(frameBytes);
  const double cpu = processCpuMs();
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), frameBytes);
    benchmark::DoNotOptimize(to.data());
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_ReadBackFloor(benchmark::State& state) {
  Stage* s = stage();
  if (!s) return state.SkipWithError("no device or no stand-ins");
  const double cpu = processCpuMs();
  for (auto _ : state) {
    auto buffer = s->queue->makeCommandBuffer();
    buffer->blitCommandEncoder().synchronizeResource(s->texture);
    buffer->commit();
    buffer->waitUntilCompleted();
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_ReadBackFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SyphonPublish(benchmark::State& state) {
  Stage* s = stage();
  if (!s) return state.SkipWithError("no device or no stand-ins");
  const double cpu = processCpuMs();
  for (auto _ : state) s->publishSyphon();
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_SyphonPublish)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SyphonClientFrame(benchmark::State& state) {
  Stage* s = stage();
  if (!s) return state.SkipWithError("no device or no stand-ins");
  const double cpu = processCpuMs();
  for (auto _ : state) {
    LksImage* image = s->newFrameImage(s->client);
    if (!image) return state.SkipWithError("no frame");
    image->release(image);
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_SyphonClientFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_NDISend(benchmark::State& state) {
  Stage* s = stage();
  if (!s) return state.SkipWithError("no device or no stand-ins");
  const double cpu = processCpuMs();
  for (auto _ : state) {
    // The previous frame's job may still be finishing, so a send can be dropped: offer the frame
    // again until the runtime has one more.
    const int64_t before = s->ndiCount(ndiStandInFramesReceived);
    while (s->ndiCount(ndiStandInFramesReceived) == before) {
      s->ndi->send(s->texture);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_NDISend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
