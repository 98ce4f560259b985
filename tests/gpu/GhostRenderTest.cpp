// The cartoon ghost drawn on the GL device at the output size through the scene manager: coverage,
// the eyeballs in their holes, the mouth opening onto its dark backing, and a set of images of its
// shapes under two looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "gpu/GPUDevice.h"
#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"
#include "scene/MaskSceneManager.h"
#include "scene/characters/GhostGeometry.h"

namespace larkspire {
namespace {

constexpr int imageWidth = MaskSceneManager::outputWidth;
constexpr int imageHeight = MaskSceneManager::outputHeight;

struct Pixel {
  int b, g, r, a;
  int brightest() const { return std::max({r, g, b}); }
};

// Where the camera (0, 0, 3.2), vertical field of view 45 degrees, sees a world point.
std::pair<int, int> project(double x, double y, double z) {
  const double focal = (imageHeight / 2.0) / std::tan(22.5 * std::acos(-1.0) / 180);
  const double depth = 3.2 - z;
  return {static_cast<int>(std::lround(imageWidth / 2.0 + x / depth * focal)),
          static_cast<int>(std::lround(imageHeight / 2.0 - y / depth * focal))};
}

class GhostRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto device = gpu::Device::systemDefault();
    if (!device) return;
    renderer_ = gpu::SceneRenderer::make(device);
    manager_ = std::make_unique<MaskSceneManager>(LightingSettings::theatrical(), 1.2f,
                                                  CharacterModelType::cartoonGhost);
  }
  static void TearDownTestSuite() {
    manager_.reset();
    renderer_.reset();
  }

  void SetUp() override {
    if (!renderer_ || !manager_) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    manager_->applyLighting(LightingSettings::theatrical(), 1.2f);
    for (size_t i = 0; i < manager_->morpher->targets().size(); ++i) manager_->morpher->setWeight(0, i);
  }

  gpu::RenderedFrame render() {
    renderer_->scene = manager_->scene;
    renderer_->pointOfView = manager_->cameraNode;
    gpu::RenderedFrame frame = renderer_->snapshot(0, imageWidth, imageHeight, 4);
    EXPECT_EQ(frame.width, imageWidth);
    EXPECT_EQ(frame.height, imageHeight);
    return frame;
  }

  static Pixel at(const gpu::RenderedFrame& f, std::pair<int, int> xy) {
    const uint8_t* p = &f.bgra[(static_cast<size_t>(xy.second) * f.width + xy.first) * 4];
    return {p[0], p[1], p[2], p[3]};
  }

  void setShape(const std::string& name, double weight) {
    manager_->morpher->setWeight(weight, static_cast<size_t>(manager_->targetNameToIndex.at(name)));
  }

  static inline std::shared_ptr<gpu::SceneRenderer> renderer_;
  static inline std::unique_ptr<MaskSceneManager> manager_;
};

TEST_F(GhostRender, OpaqueSheetOverATransparentBackground) {
  ASSERT_EQ(manager_->maskNode, manager_->ghostRootNode);
  gpu::RenderedFrame f = render();
  ASSERT_FALSE(f.bgra.empty());
  for (auto xy :
       {std::pair{0, 0}, {imageWidth - 1, 0}, {0, imageHeight - 1}, {imageWidth - 1, imageHeight - 1}})
    EXPECT_EQ(at(f, xy).a, 0);
  // The sheet between the eyes and on the cheeks is opaque and lit.
  for (auto xy :
       {project(0, 0.2, 0.5), project(0.36, 0.0, 0.5), project(-0.36, 0.0, 0.5), project(0, -0.6, 0.3)}) {
    const Pixel p = at(f, xy);
    EXPECT_EQ(p.a, 255) << xy.first << ", " << xy.second;
    EXPECT_GT(p.brightest(), 20) << xy.first << ", " << xy.second;
  }
  // Nothing above the head or beside the skirt.
  EXPECT_EQ(at(f, project(0, 1.1, 0)).a, 0);
  EXPECT_EQ(at(f, project(1.3, -0.5, 0)).a, 0);
}

TEST_F(GhostRender, BothEyeballsShowInTheirHoles) {
  gpu::RenderedFrame f = render();
  for (double side : {1.0, -1.0}) {
    const double ex = 0.28 * side, ey = 0.36;
    const Pixel pupil = at(f, project(ex, ey, 0.433));
    const Pixel iris = at(f, project(ex, ey - 0.058, 0.42));
    const Pixel sclera = at(f, project(ex + 0.11 * side, ey, 0.38));
    for (const Pixel& p : {pupil, iris, sclera}) EXPECT_EQ(p.a, 255) << side;
    // A dark pupil in a green iris on a white eyeball.
    EXPECT_LT(pupil.brightest(), 20) << side;
    EXPECT_GT(iris.g, iris.r + 5) << side;
    EXPECT_GT(iris.g, iris.b + 5) << side;
    EXPECT_GT(sclera.brightest(), iris.brightest()) << side;
    EXPECT_LT(std::abs(sclera.r - sclera.b), 12) << side;
  }
}

TEST_F(GhostRender, JawOpenShowsTheDarkMouthBacking) {
  // The camera sees world (0, -0.165, 0.52) through this pixel: the sheet just below the mouth at
  // rest; with the jaw open, the dark constant capsule behind the slit.
  const auto xy = project(0, -0.165, 0.52);
  const Pixel closed = at(render(), xy);
  EXPECT_EQ(closed.a, 255);
  EXPECT_GT(closed.brightest(), 20);
  setShape("jawopen", 1);
  const Pixel open = at(render(), xy);
  EXPECT_EQ(open.a, 255);
  EXPECT_LE(open.brightest(), 5);
}

TEST_F(GhostRender, WritesImagesOfShapesUnderTwoLooks) {
  const std::filesystem::path dir = std::filesystem::path(LARKSPIRE_TEST_OUTPUT_DIR) / "ghost";
  std::filesystem::create_directories(dir);
  const char* shapes[] = {"neutral", "jawOpen", "eyeBlinkLeft", "mouthSmileLeft", "cheekPuff"};
  for (const LightingSettings& look : {LightingSettings::presets()[0], LightingSettings::presets()[1]}) {
    manager_->applyLighting(look, 1.2f);
    std::string lookName;
    for (char ch : look.preset)
      if (ch != ' ') lookName += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* shape : shapes) {
      const std::string name = shape;
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name != "neutral") setShape(key, 1);
      gpu::RenderedFrame f = render();
      if (name != "neutral") setShape(key, 0);
      const std::filesystem::path file = dir / (lookName + "_" + name + ".png");
      ASSERT_TRUE(
          writePngFromBGRA(file.string(), f.width, f.height, f.bgra.data(), static_cast<size_t>(f.width) * 4))
          << file;
      EXPECT_EQ(at(f, project(0, 0.2, 0.5)).a, 255) << file;
    }
  }
}

}  // namespace
}  // namespace larkspire
