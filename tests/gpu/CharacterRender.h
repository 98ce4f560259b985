#pragma once
// A character drawn on the GL device at the output size through the scene manager, for the mask's
// and the ghost's render tests: one renderer and one scene per suite, each test starting from the
// theatrical look at master 1.2, every morph weight at 0 and full opacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/CharacterModelType.h"
#include "core/LightingSettings.h"
#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"
#include "scene/MaskSceneManager.h"

namespace larkspire::testing {

constexpr int imageWidth = MaskSceneManager::outputWidth;
constexpr int imageHeight = MaskSceneManager::outputHeight;

struct Pixel {
  int b, g, r, a;
  int brightest() const { return std::max({r, g, b}); }
};

// Where the camera (0, 0, 3.2), vertical field of view 45 degrees, sees a world point.
inline std::pair<int, int> project(double x, double y, double z) {
  const double focal = (imageHeight / 2.0) / std::tan(22.5 * std::acos(-1.0) / 180);
  const double depth = 3.2 - z;
  return {static_cast<int>(std::lround(imageWidth / 2.0 + x / depth * focal)),
          static_cast<int>(std::lround(imageHeight / 2.0 - y / depth * focal))};
}

template <CharacterModelType Character>
class CharacterRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto device = gpu::Device::systemDefault();
    if (!device) return;
    renderer_ = gpu::SceneRenderer::make(device);
    manager_ = std::make_unique<MaskSceneManager>(LightingSettings::theatrical(), 1.2f, Character);
  }
  static void TearDownTestSuite() {
    manager_.reset();
    renderer_.reset();
  }

  void SetUp() override {
    if (!renderer_ || !manager_) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    manager_->applyLighting(LightingSettings::theatrical(), 1.2f);
    for (size_t i = 0; i < manager_->morpher->targets().size(); ++i) manager_->morpher->setWeight(0, i);
    manager_->maskNode->opacity = 1;
  }

  gpu::RenderedFrame render() {
    renderer_->scene = manager_->scene;
    renderer_->pointOfView = manager_->cameraNode;
    gpu::RenderedFrame frame = renderer_->snapshot(0, imageWidth, imageHeight, 4);
    EXPECT_EQ(frame.width, imageWidth);
    EXPECT_EQ(frame.height, imageHeight);
    return frame;
  }

  static Pixel at(const gpu::RenderedFrame& f, int x, int y) {
    const uint8_t* p = &f.bgra[(static_cast<size_t>(y) * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  static Pixel at(const gpu::RenderedFrame& f, std::pair<int, int> xy) { return at(f, xy.first, xy.second); }

  // `name` lower-cased, as the name map holds it.
  void setShape(const std::string& name, double weight) {
    manager_->morpher->setWeight(weight, static_cast<size_t>(manager_->targetNameToIndex.at(name)));
  }

  // Renders each shape ("neutral" for none) at full weight under each look, writes the image to
  // <look>_<shape>.png in `folder` of the test output, and hands it to `check`.
  void writeShapeImages(
      const std::string& folder, std::span<const LightingSettings> looks,
      std::initializer_list<const char*> shapes,
      const std::function<void(const gpu::RenderedFrame&, const std::filesystem::path&)>& check) {
    const std::filesystem::path dir = std::filesystem::path(LARKSPIRE_TEST_OUTPUT_DIR) / folder;
    std::filesystem::create_directories(dir);
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    for (const LightingSettings& look : looks) {
      manager_->applyLighting(look, 1.2f);
      std::string lookName;
      for (char ch : look.preset)
        if (ch != ' ') lookName += lower(static_cast<unsigned char>(ch));
      for (const std::string name : shapes) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), lower);
        if (name != "neutral") setShape(key, 1);
        gpu::RenderedFrame f = render();
        if (name != "neutral") setShape(key, 0);
        const std::filesystem::path file = dir / (lookName + "_" + name + ".png");
        ASSERT_TRUE(writePngFromBGRA(file.string(), f.width, f.height, f.bgra.data(),
                                     static_cast<size_t>(f.width) * 4))
            << file;
        check(f, file);
      }
    }
  }

  static inline std::shared_ptr<gpu::SceneRenderer> renderer_;
  static inline std::unique_ptr<MaskSceneManager> manager_;
};

}  // namespace larkspire::testing
