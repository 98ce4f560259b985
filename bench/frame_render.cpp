// One output frame at 1920×1080: morph a ~10k-triangle mesh to a new pose, upload, render with
// the character scene's lights (shadowed key spot, fill, rim, environment), 4× multisampling,
// read back to BGRA. Beside it, a clear plus read-back of the same size: the floor of any frame.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <cmath>
#include <vector>

#include "gpu/SceneRenderer.h"

using namespace larkspire;
using namespace larkspire::scene;
using namespace larkspire::gpu;
using larkspire::Vec3f;

namespace {

using larkspire::bench::processCpuMs;
using larkspire::bench::reportProcessCpu;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int targetCount = 8;

struct Stage {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Texture> texture;
  std::shared_ptr<SceneRenderer> renderer;
  std::shared_ptr<Scene> scene;
  std::shared_ptr<Node> camera;
  std::shared_ptr<Morpher> morpher;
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
    renderer = SceneRenderer::make(device);
    if (!texture || !renderer) return false;
    bytes.resize(static_cast<std::size_t>(width) * height * 4);

    scene = Scene::make();
    scene->background = Color::clear();
    camera = Node::make("camera");
    camera->camera = Camera::make();
    camera->camera->zNear = 0.1;
    camera->camera->fieldOfView = 45;
    camera->position = {0, 0, 3.2};
    scene->rootNode()->addChildNode(camera);

    auto key = Light::make(LightType::Spot);
    key->intensity = 31.2 * 20;
    key->spotInnerAngle = 18;
    key->spotOuterAngle = 62;
    key->castsShadow = true;
    key->shadowSampleCount = 16;
    key->shadowRadius = 4;
    key->shadowColor = Color{0, 0, 0, 0.7};
    key->zNear = 0.5;
    key->zFar = 20;
    auto keyNode = Node::make("key");
    keyNode->light = key;
    keyNode->position = {0.3, -1.25, 3};
    keyNode->lookAt({0, 0.1, 0});
    scene->rootNode()->addChildNode(keyNode);
    for (auto [pos, intensity] : {std::pair{Vec3{-1.5, 2, 2}, 90.0}, {Vec3{0, 3, -1}, 162.0}}) {
      auto light = Light::make(LightType::Directional);
      light->intensity = intensity * 5;
      auto node = Node::make();
      node->light = light;
      node->position = pos;
      node->lookAt({0, 0, 0});
      scene->rootNode()->addChildNode(node);
    }
    auto env = Image::make(256, 128);
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 256; ++x) {
        auto* p = &env->rgba[(static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)) * 4];
        p[0] = p[1] = p[2] = static_cast<uint8_t>(190 - y);
        p[3] = 255;
      }
    scene->lightingEnvironment.image = env;
    scene->lightingEnvironment.intensity = 0.1;

    // 100 around × 50 rings: 9800 triangles, about 5100 vertices; flattened to the size the
    // mask covers on screen.
    auto geometry = makeSphere(0.95, 100);
    geometry->materials[0]->diffuse = Color::rgb(0.82, 0.84, 0.83);
    geometry->materials[0]->roughness = 0.4;
    const auto* base = geometry->source(Semantic::Vertex);
    std::vector<std::shared_ptr<const Geometry>> targets;
    for (int t = 0; t < targetCount; ++t) {
      std::vector<float> moved = base->data;
      for (std::size_t i = 0; i + 2 < moved.size(); i += 3) {
        const float bump = 0.08f * std::sin(4.0f * moved[i] + static_cast<float>(t)) *
                           std::cos(3.0f * moved[i + 1] - static_cast<float>(t));
        moved[i + 2] += bump;
      }
      targets.push_back(Geometry::make(
          {GeometrySource::make(Semantic::Vertex, moved, 3), geometry->sourcePtr(Semantic::Normal)}, {}));
    }
    morpher = Morpher::make();
    morpher->setTargets(targets);
    auto node = Node::make(geometry, "mesh");
    node->scale = {1, 1.05, 0.45};
    node->morpher = morpher;
    scene->rootNode()->addChildNode(node);
    renderer->scene = scene;
    renderer->pointOfView = camera;
    return true;
  }

  // The output path of a frame: render pass, synchronise, commit, wait, read back.
  void frame(bool drawScene) {
    auto commandBuffer = queue->makeCommandBuffer();
    if (drawScene) {
      renderer->render(0, {0, 0, width, height}, *commandBuffer,
                       gpu::RenderPassDescriptor::clearing(texture));
    } else {
      clear(*commandBuffer);
    }
    commandBuffer->blitCommandEncoder().synchronizeResource(texture);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    texture->getBytes(bytes.data(), width * 4, gpu::Region::make2D(0, 0, width, height), 0);
  }

  // A render of an empty scene: clear and resolve only.
  void clear(gpu::CommandBuffer& commandBuffer) {
    static std::shared_ptr<SceneRenderer> empty;
    if (!empty) {
      empty = SceneRenderer::make(device);
      empty->scene = Scene::make();
    }
    empty->render(0, {0, 0, width, height}, commandBuffer, gpu::RenderPassDescriptor::clearing(texture));
  }
};

Stage& stage() {
  static Stage* s = [] {
    auto* st = new Stage();
    if (!st->setUp()) st->device = nullptr;
    return st;
  }();
  return *s;
}

void BM_FrameMorphRenderReadback(benchmark::State& state) {
  Stage& s = stage();
  if (!s.device) {
    state.SkipWithError("no OpenGL device");
    return;
  }
  s.renderer->sampleCount = static_cast<int>(state.range(0));
  int frame = 0;
  const double cpu = processCpuMs();
  for (auto _ : state) {
    ++frame;
    for (int t = 0; t < targetCount; ++t)
      s.morpher->setWeight(0.5 + 0.5 * std::sin(0.1 * frame + t), static_cast<std::size_t>(t));
    s.frame(true);
    benchmark::DoNotOptimize(s.bytes.data());
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_FrameMorphRenderReadback)
    ->Arg(4)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_ClearReadback(benchmark::State& state) {
  Stage& s = stage();
  if (!s.device) {
    state.SkipWithError("no OpenGL device");
    return;
  }
  const double cpu = processCpuMs();
  for (auto _ : state) {
    s.frame(false);
    benchmark::DoNotOptimize(s.bytes.data());
  }
  reportProcessCpu(state, cpu);
}
BENCHMARK(BM_ClearReadback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
