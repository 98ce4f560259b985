// The wireframe preview drawn on the GL device at each detail level, as the snapshot mode renders
// it: the dark background, the cyan line mesh and the landmark points.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/FaceTrackingState.h"
#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"
#include "platform/Defaults.h"
#include "scene/WireframeTrackerScene.h"

namespace larkspire {
namespace {

constexpr int width = 900;
constexpr int height = 1000;

struct Pixel {
  int b, g, r, a;
  bool operator==(const Pixel&) const = default;
};

Pixel at(const gpu::RenderedFrame& f, int x, int y) {
  const uint8_t* p = &f.bgra[(static_cast<size_t>(y) * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Pixels of a landmark colour: strongly red (yellow, orange, magenta, white and red points), which
// neither the background nor the cyan mesh has.
int landmarkPixels(const gpu::RenderedFrame& f) {
  int n = 0;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) n += at(f, x, y).r > 160 ? 1 : 0;
  return n;
}

TEST(WireframeRender, EachDetailLevel) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  auto renderer = gpu::SceneRenderer::make(device);
  ASSERT_TRUE(renderer);

  Defaults store;
  FaceTrackingState state(
      store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); });
  state.blendshapes = BlendshapeWeights{
      {"jawOpen", 0.55f}, {"mouthFunnel", 1.0f}, {"browInnerUp", 0.5f}, {"eyeBlinkLeft", 0.6f}};
  WireframeTrackerScene wire;
  renderer->scene = wire.scene;
  renderer->pointOfView = wire.cameraNode;

  const std::filesystem::path dir = std::filesystem::path(LARKSPIRE_TEST_OUTPUT_DIR) / "wireframe";
  std::filesystem::create_directories(dir);
  int previous = 0;
  for (TrackingDetail level : trackingdetail::allCases()) {
    state.trackingDetail = level;
    wire.update(state);
    const gpu::RenderedFrame f = renderer->snapshot(0, width, height, 4);
    ASSERT_EQ(f.width, width);
    ASSERT_EQ(f.height, height);
    const std::string name = "tracker_" + std::string(trackingdetail::label(level)) + ".png";
    EXPECT_TRUE(writePngFromBGRA((dir / name).string(), width, height, f.bgra.data(), width * 4u));

    // Opaque background (0.05, 0.06, 0.08) in the corners.
    EXPECT_EQ(at(f, 0, 0), (Pixel{20, 15, 13, 255})) << name;
    EXPECT_EQ(at(f, width - 1, height - 1), (Pixel{20, 15, 13, 255})) << name;
    // The mesh's lines cross the middle of the face: some pixel of a short row there is cyan.
    bool cyan = false;
    for (int x = width / 2 - 60; x < width / 2 + 60; ++x) {
      const Pixel p = at(f, x, height / 2);
      cyan = cyan || (p.g > 60 && p.b > 60 && p.r < p.g / 2);
    }
    EXPECT_TRUE(cyan) << name;
    // More landmarks, more landmark-coloured pixels.
    const int points = landmarkPixels(f);
    EXPECT_GT(points, previous) << name;
    previous = points;
  }
}

}  // namespace
}  // namespace larkspire
