// The character scene drawn on the GL device at the output size: coverage, the mouth slit,
// master level, opacity, and a set of images of the mask under every built-in look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "Model/TheatricalMaskGeometry.h"
#include "Platform/GPU/GPUDevice.h"
#include "Platform/GPU/PngWriter.h"
#include "Platform/GPU/SceneRenderer.h"
#include "Rendering/MaskSceneManager.h"

namespace larkspire {
namespace {

constexpr int imageWidth = MaskSceneManager::outputWidth;
constexpr int imageHeight = MaskSceneManager::outputHeight;

struct Pixel {
  int b, g, r, a;
};

class MaskSceneRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto device = gpu::Device::systemDefault();
    if (!device) return;
    renderer_ = scene::SceneRenderer::make(device);
    manager_ = std::make_unique<MaskSceneManager>(LightingSettings::theatrical(), 1.2f,
                                                  CharacterModelType::theatricalMask);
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

  scene::RenderedFrame render() {
    auto& r = renderer_;
    r->scene = manager_->scene;
    r->pointOfView = manager_->cameraNode;
    scene::RenderedFrame frame = r->snapshot(0, imageWidth, imageHeight, 4);
    EXPECT_EQ(frame.width, imageWidth);
    EXPECT_EQ(frame.height, imageHeight);
    return frame;
  }

  static Pixel at(const scene::RenderedFrame& f, int x, int y) {
    const uint8_t* p = &f.bgra[(static_cast<size_t>(y) * f.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

  void setShape(const std::string& name, double weight) {
    manager_->morpher->setWeight(weight, static_cast<size_t>(manager_->targetNameToIndex.at(name)));
  }

  static inline std::shared_ptr<scene::SceneRenderer> renderer_;
  static inline std::unique_ptr<MaskSceneManager> manager_;
};

TEST_F(MaskSceneRender, NeutralMaskIsOpaqueOverATransparentBackground) {
  scene::RenderedFrame f = render();
  ASSERT_FALSE(f.bgra.empty());
  for (auto [x, y] :
       {std::pair{0, 0}, {imageWidth - 1, 0}, {0, imageHeight - 1}, {imageWidth - 1, imageHeight - 1}})
    EXPECT_EQ(at(f, x, y).a, 0);
  Pixel centre = at(f, imageWidth / 2, imageHeight / 2);
  EXPECT_EQ(centre.a, 255);
  EXPECT_GT(centre.r + centre.g + centre.b, 0);

  int minX = imageWidth, maxX = -1, minY = imageHeight, maxY = -1;
  for (int y = 0; y < imageHeight; ++y)
    for (int x = 0; x < imageWidth; ++x)
      if (at(f, x, y).a > 0) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
  // The covered box is that of the front vertices projected through the camera (0, 0, 3.2),
  // vertical field of view 45 degrees. The chin bulges forward, so the box reaches lower than
  // the outline alone would.
  double pMinX = imageWidth, pMaxX = 0, pMinY = imageHeight, pMaxY = 0;
  const double focal = (imageHeight / 2.0) / std::tan(22.5 * std::acos(-1.0) / 180);
  for (const Vec3f& v : TheatricalMaskGeometry::neutralFront()) {
    double depth = 3.2 - v.z;
    double px = imageWidth / 2.0 + v.x / depth * focal, py = imageHeight / 2.0 - v.y / depth * focal;
    pMinX = std::min(pMinX, px), pMaxX = std::max(pMaxX, px);
    pMinY = std::min(pMinY, py), pMaxY = std::max(pMaxY, py);
  }
  EXPECT_NEAR(minX, pMinX, 2);
  EXPECT_NEAR(maxX, pMaxX, 2);
  EXPECT_NEAR(minY, pMinY, 2);
  EXPECT_NEAR(maxY, pMaxY, 2);
}

TEST_F(MaskSceneRender, JawOpenOpensTheMouthSlit) {
  // The camera sees world (0, -0.53, 0.72) through this pixel: the lower lip at rest, nothing
  // once the jaw has dropped by 0.24.
  constexpr int x = imageWidth / 2, y = 819;
  EXPECT_EQ(at(render(), x, y).a, 255);
  setShape("jawopen", 1);
  EXPECT_EQ(at(render(), x, y).a, 0);
}

TEST_F(MaskSceneRender, MasterZeroIsBlack) {
  manager_->applyLighting(LightingSettings::theatrical(), 0.0f);
  scene::RenderedFrame f = render();
  int covered = 0;
  for (int y = 0; y < imageHeight; y += 7)
    for (int x = 0; x < imageWidth; x += 7) {
      Pixel p = at(f, x, y);
      if (p.a == 0) continue;
      ++covered;
      ASSERT_LE(std::max({p.r, p.g, p.b}), 1) << x << ", " << y;
    }
  EXPECT_GT(covered, 1000);
}

TEST_F(MaskSceneRender, HalfOpacityGivesHalfAlpha) {
  manager_->maskNode->opacity = 0.5;
  Pixel centre = at(render(), imageWidth / 2, imageHeight / 2);
  EXPECT_NEAR(centre.a, 128, 3);
}

TEST_F(MaskSceneRender, WritesImagesOfShapesUnderEveryLook) {
  const std::filesystem::path dir = std::filesystem::path(LARKSPIRE_TEST_OUTPUT_DIR) / "mask";
  std::filesystem::create_directories(dir);
  const char* shapes[] = {"neutral", "jawOpen", "eyeBlinkLeft", "mouthSmileLeft", "browInnerUp"};
  for (const LightingSettings& look : LightingSettings::presets()) {
    manager_->applyLighting(look, 1.2f);
    std::string lookName;
    for (char ch : look.preset)
      if (ch != ' ') lookName += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* shape : shapes) {
      std::string name = shape;
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name != "neutral") setShape(key, 1);
      scene::RenderedFrame f = render();
      if (name != "neutral") setShape(key, 0);
      const std::filesystem::path file = dir / (lookName + "_" + name + ".png");
      ASSERT_TRUE(
          writePngFromBGRA(file.string(), f.width, f.height, f.bgra.data(), static_cast<size_t>(f.width) * 4))
          << file;
      // Every look lights the nose ridge evenly: no black speck where shading failed (a key light
      // beside the camera once gave NaN pixels here).
      int darkest = 255;
      for (int y = imageHeight / 2 - 20; y <= imageHeight / 2 + 20; ++y)
        for (int x = imageWidth / 2 - 20; x <= imageWidth / 2 + 20; ++x) {
          Pixel p = at(f, x, y);
          EXPECT_EQ(p.a, 255) << file;
          darkest = std::min(darkest, std::max({p.r, p.g, p.b}));
        }
      EXPECT_GT(darkest, 8) << file;
    }
  }
}

}  // namespace
}  // namespace larkspire
