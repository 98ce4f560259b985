#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "gpu/PngWriter.h"
#include "gpu/SceneRenderer.h"

using namespace larkspire;
using namespace larkspire::scene;
using namespace larkspire::gpu;
using larkspire::Vec3f;

namespace {

constexpr int imageWidth = 192;
constexpr int imageHeight = 108;

struct Pixel {
  int b, g, r, a;
};

Pixel at(const RenderedFrame& f, int x, int y) {
  const std::size_t i =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) + static_cast<std::size_t>(x)) * 4;
  return {f.bgra[i], f.bgra[i + 1], f.bgra[i + 2], f.bgra[i + 3]};
}

std::shared_ptr<Geometry> quad(double half, Color diffuse,
                               LightingModel model = LightingModel::PhysicallyBased) {
  const float h = static_cast<float>(half);
  auto g = Geometry::make({GeometrySource::vertices({{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}}),
                           GeometrySource::normals({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}})},
                          {GeometryElement::make({0, 1, 2, 0, 2, 3})});
  g->materials[0]->diffuse = diffuse;
  g->materials[0]->lightingModel = model;
  return g;
}

// A white sphere before the camera of the character scene, lit by one directional light
// from the front and a grey environment.
class SceneRendererTest : public testing::Test {
 protected:
  void SetUp() override {
    auto device = gpu::Device::systemDefault();
    if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
    renderer = SceneRenderer::make(device);
    ASSERT_NE(renderer, nullptr);
    scene = Scene::make();
    scene->background = Color::clear();
    auto camera = Camera::make();
    camera->zNear = 0.1;
    camera->fieldOfView = 45;
    cameraNode = Node::make("camera");
    cameraNode->camera = camera;
    cameraNode->position = {0, 0, 3.2};
    scene->rootNode()->addChildNode(cameraNode);

    key = Light::make(LightType::Directional);
    key->intensity = 1000;
    keyNode = Node::make("key");
    keyNode->light = key;
    keyNode->position = {0, 0, 3};
    keyNode->lookAt({0, 0, 0});
    scene->rootNode()->addChildNode(keyNode);

    auto env = Image::make(32, 16);
    for (std::size_t i = 0; i < env->rgba.size(); ++i) env->rgba[i] = (i % 4 == 3) ? 255 : 128;
    scene->lightingEnvironment.image = env;
    scene->lightingEnvironment.intensity = 0.2;

    sphere = Node::make(makeSphere(0.6), "sphere");
    sphere->geometry->materials[0]->roughness = 0.5;
    scene->rootNode()->addChildNode(sphere);

    renderer->scene = scene;
    renderer->pointOfView = cameraNode;
  }

  RenderedFrame render(int samples = 4) { return renderer->snapshot(0, imageWidth, imageHeight, samples); }

  void save(const RenderedFrame& f, const char* name) {
    std::filesystem::create_directories(LARKSPIRE_TEST_OUTPUT_DIR);
    writePngFromBGRA(std::string(LARKSPIRE_TEST_OUTPUT_DIR) + "/" + name, f.width, f.height, f.bgra.data(),
                     static_cast<std::size_t>(f.width) * 4);
  }

  std::shared_ptr<SceneRenderer> renderer;
  std::shared_ptr<Scene> scene;
  std::shared_ptr<Node> cameraNode, keyNode, sphere;
  std::shared_ptr<Light> key;
};

}  // namespace

TEST_F(SceneRendererTest, TransparentCornersOpaqueLitCentre) {
  const RenderedFrame f = render();
  save(f, "renderer_sphere.png");
  ASSERT_EQ(f.bgra.size(), static_cast<std::size_t>(imageWidth * imageHeight * 4));
  for (auto [x, y] :
       {std::pair{0, 0}, {imageWidth - 1, 0}, {0, imageHeight - 1}, {imageWidth - 1, imageHeight - 1}}) {
    const Pixel p = at(f, x, y);
    EXPECT_EQ(p.a, 0);
    EXPECT_EQ(p.r + p.g + p.b, 0);
  }
  const Pixel c = at(f, imageWidth / 2, imageHeight / 2);
  EXPECT_EQ(c.a, 255);
  EXPECT_GT(c.r, 150);  // white albedo facing a 100 % light, sRGB-encoded
  // Premultiplied: no channel exceeds alpha anywhere, also on the antialiased rim.
  for (std::size_t i = 0; i < f.bgra.size(); i += 4)
    ASSERT_LE(std::max({f.bgra[i], f.bgra[i + 1], f.bgra[i + 2]}), f.bgra[i + 3]);
}

TEST_F(SceneRendererTest, BytesAreBGRAAndRowsTopFirst) {
  sphere->geometry->materials[0]->lightingModel = LightingModel::Constant;
  sphere->geometry->materials[0]->diffuse = Color::rgb(1, 0, 0);
  sphere->scale = {0.3, 0.3, 0.3};
  sphere->position = {0, 0.8, 0};  // upper part of the picture
  const RenderedFrame f = render(1);
  int top = 0, bottom = 0;
  for (int y = 0; y < imageHeight; ++y)
    for (int x = 0; x < imageWidth; ++x)
      if (at(f, x, y).a > 0) (y < imageHeight / 2 ? top : bottom)++;
  EXPECT_GT(top, 0);
  EXPECT_EQ(bottom, 0);
  int cy = 0, n = 0;
  for (int y = 0; y < imageHeight; ++y)
    if (at(f, imageWidth / 2, y).a == 255) {
      cy += y;
      ++n;
    }
  ASSERT_GT(n, 0);
  const Pixel p = at(f, imageWidth / 2, cy / n);
  EXPECT_EQ(p.r, 255);
  EXPECT_EQ(p.g, 0);
  EXPECT_EQ(p.b, 0);
}

TEST_F(SceneRendererTest, OpacityMultipliesDownTheTreeAsPremultipliedAlpha) {
  const Pixel opaque = at(render(), imageWidth / 2, imageHeight / 2);
  auto parent = Node::make("parent");
  scene->rootNode()->addChildNode(parent);
  parent->addChildNode(sphere);
  parent->opacity = 0.5;
  const Pixel half = at(render(), imageWidth / 2, imageHeight / 2);
  EXPECT_NEAR(half.a, 128, 1);
  EXPECT_NEAR(half.r, opaque.r * 0.5, 2);
  sphere->opacity = 0.5;  // 0.25 in all
  EXPECT_NEAR(at(render(), imageWidth / 2, imageHeight / 2).a, 64, 1);
  parent->opacity = 0;
  EXPECT_EQ(at(render(), imageWidth / 2, imageHeight / 2).a, 0);
  parent->opacity = 1;
  parent->isHidden = true;
  EXPECT_EQ(at(render(), imageWidth / 2, imageHeight / 2).a, 0);
}

TEST_F(SceneRendererTest, LightLevelZeroIsBlackButOpaqueWhileConstantStaysLit) {
  key->intensity = 0;
  scene->lightingEnvironment.intensity = 0;
  auto catchLight = Node::make(makeSphere(0.05), "catch");
  catchLight->geometry->materials[0]->lightingModel = LightingModel::Constant;
  catchLight->position = {0.3, 0, 0.7};
  scene->rootNode()->addChildNode(catchLight);
  const RenderedFrame f = render();
  const Pixel c = at(f, imageWidth / 2, imageHeight / 2);
  EXPECT_EQ(c.a, 255);
  EXPECT_EQ(c.r + c.g + c.b, 0);
  // The constant sphere projects to the right of the centre.
  int whiteish = 0;
  for (int x = imageWidth / 2; x < imageWidth; ++x)
    if (at(f, x, imageHeight / 2).r == 255) ++whiteish;
  EXPECT_GT(whiteish, 0);
}

TEST_F(SceneRendererTest, NonFiniteLightOrMorphWeightChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const RenderedFrame reference = render();
  auto extra = Light::make(LightType::Spot);
  auto extraNode = Node::make("extra");
  extraNode->light = extra;
  extraNode->position = {0.5, 0.5, 2};
  extraNode->lookAt({0, 0, 0});
  extra->castsShadow = true;
  scene->rootNode()->addChildNode(extraNode);
  struct Case {
    const char* what;
    std::function<void()> apply;
  };
  const Case cases[] = {
      {"NaN intensity", [&] { extra->intensity = nan; }},
      {"infinite intensity", [&] { extra->intensity = inf; }},
      {"NaN colour", [&] { extra->color = Color::rgb(nan, 1, 1); }},
      {"NaN outer angle", [&] { extra->spotOuterAngle = nan; }},
      {"NaN position",
       [&] {
         extraNode->position = {nan, 0, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *extra = Light{};
    extra->type = LightType::Spot;
    extra->castsShadow = true;
    extraNode->position = {0.5, 0.5, 2};
    c.apply();
    EXPECT_EQ(render().bgra, reference.bgra);
  }
  extraNode->removeFromParentNode();

  // A morpher whose weight is NaN draws the base shape.
  auto target = Geometry::make(
      {sphere->geometry->sourcePtr(Semantic::Vertex), sphere->geometry->sourcePtr(Semantic::Normal)}, {});
  std::vector<float> moved = sphere->geometry->source(Semantic::Vertex)->data;
  for (float& v : moved) v *= 2.5f;
  target->sources[0] = GeometrySource::make(Semantic::Vertex, moved, 3);
  sphere->morpher = Morpher::make();
  sphere->morpher->setTargets({target});
  sphere->morpher->setWeight(nan, 0);
  EXPECT_EQ(render().bgra, reference.bgra);
  sphere->morpher->setWeight(1, 0);  // radius 1.5 reaches beyond the top edge
  EXPECT_EQ(at(render(), imageWidth / 2, 0).a, 255);
}

TEST_F(SceneRendererTest, TranslucentNodesBlendBackToFront) {
  sphere->removeFromParentNode();
  auto front = Node::make(quad(0.5, Color::rgb(1, 0, 0), LightingModel::Constant), "front");
  auto back = Node::make(quad(0.5, Color::rgb(0, 0, 1), LightingModel::Constant), "back");
  front->position = {0, 0, 0.5};
  front->opacity = 0.5;
  back->opacity = 0.5;
  // Added front first, so only sorting puts the back one first.
  scene->rootNode()->addChildNode(front);
  scene->rootNode()->addChildNode(back);
  const Pixel p = at(render(), imageWidth / 2, imageHeight / 2);
  // back over clear: (0,0,0.5·255, 0.5); front over that: red 0.5, blue 0.25, alpha 0.75.
  EXPECT_NEAR(p.r, 128, 2);
  EXPECT_NEAR(p.b, 64, 2);
  EXPECT_NEAR(p.a, 191, 2);
}

TEST_F(SceneRendererTest, BackFacesCulledUnlessDoubleSided) {
  sphere->removeFromParentNode();
  auto q = Node::make(quad(0.5, Color::white(1)), "quad");
  q->setEulerAngles({0, M_PI, 0});  // faces away from the camera
  scene->rootNode()->addChildNode(q);
  EXPECT_EQ(at(render(), imageWidth / 2, imageHeight / 2).a, 0);
  q->geometry->materials[0]->isDoubleSided = true;
  const Pixel lit = at(render(), imageWidth / 2, imageHeight / 2);
  EXPECT_EQ(lit.a, 255);
  EXPECT_GT(lit.r, 100);  // the flipped normal faces the light
  // A mirroring scale reverses the winding on screen but not the side the surface faces.
  q->geometry->materials[0]->isDoubleSided = false;
  q->setEulerAngles({0, 0, 0});
  q->scale = {-1, 1, 1};
  EXPECT_EQ(at(render(), imageWidth / 2, imageHeight / 2).a, 255);
}

TEST_F(SceneRendererTest, SpotShadowDarkensTheWallBehind) {
  key->intensity = 0;
  scene->lightingEnvironment.intensity = 0;
  auto wall = Node::make(quad(3, Color::white(1)), "wall");
  wall->position = {0, 0, -1};
  scene->rootNode()->addChildNode(wall);
  sphere->scale = {0.5, 0.5, 0.5};
  auto spot = Light::make(LightType::Spot);
  spot->spotInnerAngle = 40;
  spot->spotOuterAngle = 60;
  spot->shadowColor = Color{0, 0, 0, 1};
  spot->zNear = 0.5;
  spot->zFar = 20;
  // A spot light without shadows earlier in the tree must not take the shadow map.
  auto decoy = Light::make(LightType::Spot);
  decoy->intensity = 1;
  auto decoyNode = Node::make("decoy");
  decoyNode->light = decoy;
  decoyNode->position = {0, 5, 0};
  decoyNode->lookAt({0, 10, 0});
  scene->rootNode()->addChildNode(decoyNode);
  auto spotNode = Node::make("spot");
  spotNode->light = spot;
  spotNode->position = {0, 0, 3};
  spotNode->lookAt({0, 0, 0});
  scene->rootNode()->addChildNode(spotNode);
  sphere->position = {0, 0, 1};
  // The camera looks past the sphere's side at the wall point behind it, from the spot's view.
  cameraNode->position = {1.5, 0, 3};
  cameraNode->lookAt({0, 0, -1});
  const RenderedFrame lit = render();
  spot->castsShadow = true;
  const RenderedFrame shadowed = render();
  save(shadowed, "renderer_shadow.png");
  const Pixel a = at(lit, imageWidth / 2, imageHeight / 2), b = at(shadowed, imageWidth / 2, imageHeight / 2);
  EXPECT_GT(a.r, 60);
  EXPECT_LT(b.r, a.r / 3);
  // The spot's angles are full apertures (half-angles 20° and 30°): on the wall 4 units away,
  // 0.8 units off the axis (11°) is lit and 2.6 units (33°) is dark.
  cameraNode->position = {0, 0, 3.2};
  cameraNode->setEulerAngles({0, 0, 0});
  sphere->isHidden = true;
  spot->castsShadow = false;
  const RenderedFrame cone = render();
  save(cone, "renderer_cone.png");
  // Project wall points (x, 0, −1) to pixels: f = 1/tan(22.5°), distance 4.2.
  const double f = 1 / std::tan(M_PI / 8);
  auto column = [&](double x) {
    return static_cast<int>(
        std::lround((x * f / 4.2 / (double(imageWidth) / imageHeight) + 1) / 2 * imageWidth));
  };
  EXPECT_GT(at(cone, column(0.8), imageHeight / 2).r, 40);
  EXPECT_EQ(at(cone, column(2.6), imageHeight / 2).r, 0);
}

TEST_F(SceneRendererTest, AFrameLeavesNothingOfTheLastOneInTheSameTexture) {
  // The renderer clears only what the texture's last frame may have drawn outside the new one's
  // rectangle: a sphere that moves leaves no trace, small moves and large alike.
  for (const double step : {0.05, 1.6}) {
    SCOPED_TRACE(step);
    sphere->position = {-0.8, 0.2, 0};
    render();
    sphere->position = {-0.8 + step, -0.1, 0};
    const RenderedFrame moved = render();
    auto fresh = SceneRenderer::make(renderer->device());
    fresh->scene = scene;
    fresh->pointOfView = cameraNode;
    EXPECT_TRUE(moved.bgra == fresh->snapshot(0, imageWidth, imageHeight, 4).bgra);
  }
}
