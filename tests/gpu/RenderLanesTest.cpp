// Frames rendered on several lanes at once, each from the scene as it was when the frame was
// encoded, come out exactly as one lane renders them one at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gpu/SceneRenderer.h"

using namespace larkspire;
using namespace larkspire::scene;
using namespace larkspire::gpu;

namespace {

constexpr int width = 192;
constexpr int height = 108;

// A morphing sphere before a wall, lit by a shadow-casting spot, a directional light and a sky.
struct Stage {
  std::shared_ptr<Scene> scene = Scene::make();
  std::shared_ptr<Node> camera = Node::make("camera");
  std::shared_ptr<Node> sphere;
  std::shared_ptr<Node> spot = Node::make("spot");
  std::shared_ptr<Morpher> morpher = Morpher::make();

  Stage() {
    scene->background = Color::clear();
    camera->camera = Camera::make();
    camera->camera->zNear = 0.1;
    camera->camera->fieldOfView = 45;
    camera->position = {0, 0, 3.2};
    scene->rootNode()->addChildNode(camera);
    auto light = Light::make(LightType::Spot);
    light->intensity = 300;
    light->spotOuterAngle = 70;
    light->castsShadow = true;
    light->shadowColor = Color{0, 0, 0, 0.8};
    light->shadowSampleCount = 16;
    spot->light = light;
    spot->position = {0.5, 0.8, 3};
    spot->lookAt({0, 0, 0});
    scene->rootNode()->addChildNode(spot);
    auto fill = Node::make("fill");
    fill->light = Light::make(LightType::Directional);
    fill->light->intensity = 200;
    fill->position = {-1, 1, 2};
    fill->lookAt({0, 0, 0});
    scene->rootNode()->addChildNode(fill);
    auto sky = Image::make(16, 8);
    for (std::size_t i = 0; i < sky->rgba.size(); ++i) sky->rgba[i] = i % 4 == 3 ? 255 : 40 + (i / 64) * 25;
    scene->lightingEnvironment.image = sky;
    scene->lightingEnvironment.intensity = 0.5;

    auto geometry = makeSphere(0.5, 64);
    std::vector<float> bumped = geometry->source(Semantic::Vertex)->data;
    for (std::size_t i = 0; i + 2 < bumped.size(); i += 3)
      bumped[i + 2] += 0.2f * std::sin(6 * bumped[i + 1]);
    morpher->setTargets({Geometry::make(
        {GeometrySource::make(Semantic::Vertex, bumped, 3), geometry->sourcePtr(Semantic::Normal)}, {})});
    sphere = Node::make(geometry, "sphere");
    sphere->morpher = morpher;
    scene->rootNode()->addChildNode(sphere);
    const float h = 2;
    auto wall =
        Node::make(Geometry::make({GeometrySource::vertices({{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}}),
                                   GeometrySource::normals({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}})},
                                  {GeometryElement::make({0, 1, 2, 0, 2, 3})}),
                   "wall");
    wall->position = {0, 0, -0.8};
    scene->rootNode()->addChildNode(wall);
  }

  // Frame k's pose: the morph, the sphere's place and opacity, the spot's aim all move.
  void pose(int k) {
    morpher->setWeight(0.2 * k, 0);
    sphere->position = {0.1 * k - 0.3, 0, 0};
    sphere->opacity = k == 3 ? 0.5 : 1;
    spot->position = {0.5 - 0.2 * k, 0.8, 3};
    spot->lookAt({0, 0, 0});
  }
};

std::shared_ptr<gpu::Texture> target(gpu::Device& device) {
  auto desc = gpu::TextureDescriptor::texture2DDescriptor(gpu::PixelFormat::BGRA8Unorm, width, height, false);
  desc.usage = gpu::TextureUsageRenderTarget | gpu::TextureUsageShaderRead;
  return device.makeTexture(desc);
}

TEST(RenderLanes, FramesInFlightMatchOneLaneFrameByFrame) {
  auto lanes = gpu::Device::make(3);
  auto single = gpu::Device::make(1);
  if (!lanes || !single) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  Stage stage;
  auto renderer = SceneRenderer::make(lanes);
  auto reference = SceneRenderer::make(single);
  ASSERT_TRUE(renderer && reference);
  for (auto* r : {renderer.get(), reference.get()}) {
    r->scene = stage.scene;
    r->pointOfView = stage.camera;
  }

  // Six frames encoded back to back, the scene changed right after each encode.
  constexpr int frames = 6;
  auto queue = lanes->makeCommandQueue();
  std::vector<std::shared_ptr<gpu::Texture>> textures;
  std::vector<std::shared_ptr<gpu::CommandBuffer>> buffers;
  for (int k = 0; k < frames; ++k) {
    stage.pose(k);
    textures.push_back(target(*lanes));
    auto cb = queue->makeCommandBuffer();
    renderer->render(0, {}, *cb, gpu::RenderPassDescriptor::clearing(textures.back()));
    cb->blitCommandEncoder().synchronizeResource(textures.back());
    cb->commit();
    buffers.push_back(cb);
  }
  stage.pose(0);
  for (auto& cb : buffers) cb->waitUntilCompleted();

  for (int k = 0; k < frames; ++k) {
    stage.pose(k);
    const RenderedFrame expected = reference->snapshot(0, width, height, 4);
    std::vector<uint8_t> got(expected.bgra.size());
    textures[static_cast<std::size_t>(k)]->getBytes(got.data(), width * 4,
                                                    gpu::Region::make2D(0, 0, width, height), 0);
    long covered = 0;
    for (std::size_t i = 3; i < got.size(); i += 4) covered += got[i] > 0;
    EXPECT_GT(covered, 2000) << "frame " << k;
    EXPECT_TRUE(got == expected.bgra)
        << "frame " << k << " (lane " << buffers[static_cast<std::size_t>(k)]->lane()
        << ") differs from the single-lane image";
  }
}

}  // namespace
