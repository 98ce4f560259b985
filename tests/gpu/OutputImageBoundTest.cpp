// The output image as the show renders it (lighting per vertex where the renderer allows it, on
// several lanes) stays within 8/255 of the single-lane per-pixel reference, with fewer than 1 % of
// the covered pixels off by more than 2: a few of the poses the frame benchmark checks, where the
// fast path is hardest pressed (half-open mouth corners, the ghost's eyes, a turned and a tilted head).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CharacterImageReference.h"
#include "core/LightingSettings.h"
#include "gpu/GPUDevice.h"
#include "gpu/SceneRenderer.h"
#include "scene/MaskSceneManager.h"

namespace larkspire {
namespace {

constexpr int width = MaskSceneManager::outputWidth;
constexpr int height = MaskSceneManager::outputHeight;

struct Case {
  CharacterModelType model;
  reference::CharacterPose pose;
};

std::string caseName(const Case& c) {
  return std::string(c.model == CharacterModelType::cartoonGhost ? "ghost " : "mask ") + c.pose.name;
}

TEST(OutputImageBound, FastPathStaysWithinTheBoundOfThePerPixelReference) {
  auto lanes = gpu::Device::make(2);
  auto single = gpu::Device::make(1);
  if (!lanes || !single) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  auto fast = gpu::SceneRenderer::make(lanes);
  auto exact = gpu::SceneRenderer::make(single);
  ASSERT_TRUE(fast && exact);
  exact->perVertexLighting = false;

  const Case cases[] = {
      {CharacterModelType::theatricalMask, {"jaw 0.4", 0.4}},
      {CharacterModelType::theatricalMask, {"jaw 1.0", 1.0}},
      {CharacterModelType::theatricalMask, {"turned", 0.4, 0, 0.45, 0}},
      {CharacterModelType::cartoonGhost, {"jaw 0.0", 0.0}},
      {CharacterModelType::cartoonGhost, {"tilted", 0.4, 0.3, 0.1, 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(caseName(c));
    MaskSceneManager manager(LightingSettings::theatrical(), 1.2f, c.model);
    reference::applyPose(manager, c.pose);
    for (auto* r : {fast.get(), exact.get()}) {
      r->scene = manager.scene;
      r->pointOfView = manager.cameraNode;
    }
    const gpu::RenderedFrame expected = exact->snapshot(0, width, height, 4);
    ASSERT_EQ(expected.bgra.size(), static_cast<std::size_t>(width) * height * 4);
    // One frame on each lane.
    for (int lane = 0; lane < lanes->laneCount(); ++lane) {
      const reference::ImageDifference d =
          reference::compareImages(expected, fast->snapshot(0, width, height, 4));
      EXPECT_GT(d.covered, 100000);
      EXPECT_LE(d.maxChannel, 8);
      EXPECT_LT(d.shareOffByMoreThan2, 0.01);
    }
  }
}

}  // namespace
}  // namespace larkspire
