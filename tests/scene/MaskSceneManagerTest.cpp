#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scene/MaskSceneManager.h"
#include "scene/characters/TheatricalMaskGeometry.h"

namespace larkspire {
namespace {

using scene::Color;
using scene::Vec3;

// Counts builds and hands out a small ghost with eye nodes, so that the switch rules can be
// checked without the ghost geometry.
struct CountingBuilders {
  int maskBuilds = 0;
  int ghostBuilds = 0;

  MaskSceneManager::CharacterBuilders make() {
    return {[this] {
              ++maskBuilds;
              return TheatricalMaskGeometry::createTheatricalMaskNode();
            },
            [this] {
              ++ghostBuilds;
              CharacterBuild b;
              b.node = scene::Node::make("GhostRoot");
              auto body = scene::Node::make("GhostBody");
              auto left = scene::Node::make("LeftEye");
              auto right = scene::Node::make("RightEye");
              body->addChildNode(left);
              b.node->addChildNode(body);
              b.node->addChildNode(right);
              b.morpher = scene::Morpher::make();
              b.targetMap = {{"jawopen", 0}};
              return b;
            }};
  }
};

void expectRelative(double actual, double expected, const std::string& what) {
  EXPECT_NEAR(actual, expected, std::max(std::fabs(expected) * 1e-6, 1e-9)) << what;
}

void expectColor(const Color& c, double r, double g, double b, const std::string& what) {
  EXPECT_NEAR(c.r, r, 1e-12) << what;
  EXPECT_NEAR(c.g, g, 1e-12) << what;
  EXPECT_NEAR(c.b, b, 1e-12) << what;
  EXPECT_EQ(c.a, 1.0) << what;
}

Vec3 forward(const scene::Node& node) {
  return node.worldTransform().transformDirection({0, 0, -1});
}

void expectAimedAt(const scene::Node& node, Vec3 target) {
  Vec3 want = scene::normalized(target - node.position);
  Vec3 got = scene::normalized(forward(node));
  EXPECT_NEAR(got.x, want.x, 1e-9);
  EXPECT_NEAR(got.y, want.y, 1e-9);
  EXPECT_NEAR(got.z, want.z, 1e-9);
}

class MaskSceneManagerTest : public ::testing::Test {
 protected:
  CountingBuilders counts;
  MaskSceneManager manager{LightingSettings::theatrical(), 1.2f, CharacterModelType::theatricalMask,
                           counts.make()};
  scene::Light& key() { return *manager.keyLightNode->light; }
  scene::Light& fill() { return *manager.fillLightNode->light; }
  scene::Light& rim() { return *manager.rimLightNode->light; }
};

TEST_F(MaskSceneManagerTest, ConstructionBuildsSceneLightsAndCharacter) {
  EXPECT_EQ(manager.scene->background, Color::clear());
  ASSERT_TRUE(manager.cameraNode->camera);
  EXPECT_EQ(manager.cameraNode->camera->zNear, 0.1);
  EXPECT_EQ(manager.cameraNode->camera->zFar, 100);
  EXPECT_EQ(manager.cameraNode->camera->fieldOfView, 45);
  EXPECT_EQ(manager.cameraNode->position, (Vec3{0, 0, 3.2}));
  EXPECT_NEAR(forward(*manager.cameraNode).z, -1, 1e-12);

  EXPECT_EQ(key().type, scene::LightType::Spot);
  EXPECT_EQ(key().spotInnerAngle, 18);
  EXPECT_EQ(key().spotOuterAngle, 62);
  EXPECT_EQ(key().shadowMapSize, 2048);
  EXPECT_EQ(key().shadowSampleCount, 16);
  EXPECT_EQ(key().shadowRadius, 4);
  EXPECT_EQ(key().zNear, 0.5);
  EXPECT_EQ(key().zFar, 20);
  EXPECT_EQ(fill().type, scene::LightType::Directional);
  EXPECT_EQ(rim().type, scene::LightType::Directional);
  EXPECT_FALSE(fill().castsShadow);
  EXPECT_FALSE(rim().castsShadow);
  expectColor(rim().color, 0.9, 1.0, 0.95, "rim");
  EXPECT_EQ(manager.fillLightNode->position, (Vec3{-1.5, 2, 2}));
  EXPECT_EQ(manager.rimLightNode->position, (Vec3{0, 3, -1}));
  expectAimedAt(*manager.fillLightNode, {0, 0, 0});
  expectAimedAt(*manager.rimLightNode, {0, 0, 0});

  // The Theatrical look at 1.2 replaces the set-up values (31 / 90 / 160 / 0.1).
  expectRelative(key().intensity, 31.2, "key");
  expectRelative(fill().intensity, 90, "fill");
  expectRelative(rim().intensity, 162, "rim");
  expectRelative(manager.scene->lightingEnvironment.intensity, 0.099996, "environment");
  EXPECT_EQ(key().intensity, static_cast<double>(1.2f) * 26);  // the Float master widened
  expectColor(key().color, 1, 1, 1, "key");
  expectColor(fill().color, 0.9, 0.95, 1.0, "fill");
  EXPECT_EQ(manager.keyLightNode->position, (Vec3{0.3, -1.25, 3}));
  expectAimedAt(*manager.keyLightNode, {0, 0.1, 0});
  EXPECT_TRUE(key().castsShadow);
  EXPECT_EQ(key().shadowColor, (Color{0, 0, 0, 0.7}));

  EXPECT_EQ(counts.maskBuilds, 1);
  ASSERT_TRUE(manager.maskNode);
  EXPECT_EQ(manager.maskNode->name, "TheatricalMask");
  EXPECT_EQ(manager.morpher, manager.maskNode->morpher);
  EXPECT_EQ(manager.targetNameToIndex.at("jawopen"), 34);
  EXPECT_EQ(manager.currentModelType, CharacterModelType::theatricalMask);
  EXPECT_EQ(manager.scene->rootNode()->childNodes().size(), 5u);
  EXPECT_FALSE(manager.ghostLeftEyeNode);
}

TEST_F(MaskSceneManagerTest, PresetsAndMastersMapOntoTheLights) {
  for (const LightingSettings& look : LightingSettings::presets())
    for (float master : {1.2f, 1.3f, 0.0f}) {
      manager.applyLighting(look, master);
      const double decimal = master == 1.2f ? 1.2 : master == 1.3f ? 1.3 : 0.0;
      const std::string what = look.preset + " @ " + std::to_string(decimal);
      expectRelative(key().intensity, decimal * 26 * look.key, what + " key");
      expectRelative(fill().intensity, decimal * 75 * look.fill, what + " fill");
      expectRelative(rim().intensity, decimal * 135 * look.rim, what + " rim");
      expectRelative(manager.scene->lightingEnvironment.intensity, decimal * 0.08333 * look.ambient,
                     what + " env");
      EXPECT_EQ(manager.keyLightNode->position, (Vec3{look.keySide, look.keyHeight, 3})) << what;
      expectAimedAt(*manager.keyLightNode, {0, 0.1, 0});
      EXPECT_EQ(key().castsShadow, look.shadow > 0.01) << what;
      EXPECT_EQ(key().shadowColor.a, look.shadow) << what;
    }
  // "Flat Even" has no shadow at all.
  EXPECT_FALSE(key().castsShadow);
}

TEST_F(MaskSceneManagerTest, WarmthTintsKeyAndFillOnly) {
  struct Row {
    double warmth;
    double key[3];
    double fill[3];
  };
  const Row rows[] = {
      {-1, {0.72, 0.9, 1}, {0.648, 0.855, 1.0}}, {-0.5, {0.86, 0.95, 1}, {0.774, 0.9025, 1.0}},
      {0, {1, 1, 1}, {0.9, 0.95, 1.0}},          {0.5, {1, 0.91, 0.8}, {0.9, 0.8645, 0.8}},
      {1, {1, 0.82, 0.6}, {0.9, 0.779, 0.6}},    {2, {1, 0.64, 0.2}, {0.9, 0.608, 0.2}},
      {3, {1, 0.46, -0.2}, {0.9, 0.437, -0.2}},  // not clamped: blue goes negative
  };
  for (const Row& row : rows) {
    LightingSettings look = LightingSettings::theatrical();
    look.warmth = row.warmth;
    manager.applyLighting(look, 1.2f);
    const std::string what = "warmth " + std::to_string(row.warmth);
    expectColor(key().color, row.key[0], row.key[1], row.key[2], what + " key");
    expectColor(fill().color, row.fill[0], row.fill[1], row.fill[2], what + " fill");
    expectColor(rim().color, 0.9, 1.0, 0.95, what + " rim");
  }
}

TEST_F(MaskSceneManagerTest, ShadowSwitchesOnAboveOneHundredth) {
  const struct {
    double shadow;
    bool casts;
  } cases[] = {{0, false}, {0.01, false}, {0.0101, true}, {0.7, true}};
  for (auto c : cases) {
    LightingSettings look = LightingSettings::theatrical();
    look.shadow = c.shadow;
    manager.applyLighting(look, 1.2f);
    EXPECT_EQ(key().castsShadow, c.casts) << c.shadow;
    EXPECT_EQ(key().shadowColor, (Color{0, 0, 0, c.shadow})) << c.shadow;
  }
}

TEST_F(MaskSceneManagerTest, UnchangedLookAndMasterWriteNothing) {
  key().intensity = 0;
  manager.keyLightNode->position = {9, 9, 9};
  manager.applyLighting(LightingSettings::theatrical(), 1.2f);
  EXPECT_EQ(key().intensity, 0);
  EXPECT_EQ(manager.keyLightNode->position, (Vec3{9, 9, 9}));

  manager.applyLighting(LightingSettings::theatrical(), 1.3f);
  expectRelative(key().intensity, 33.8, "key at 1.3");
  EXPECT_EQ(manager.keyLightNode->position, (Vec3{0.3, -1.25, 3}));

  // Only the name differs: still a different look.
  LightingSettings renamed = LightingSettings::theatrical();
  renamed.preset = "Custom";
  key().intensity = 0;
  manager.applyLighting(renamed, 1.3f);
  expectRelative(key().intensity, 33.8, "renamed");
}

TEST_F(MaskSceneManagerTest, ValuesPassUnclampedIncludingNonFinite) {
  LightingSettings look = LightingSettings::theatrical();
  look.key = -2;
  look.rim = 50;
  manager.applyLighting(look, 0.0f);
  EXPECT_EQ(key().intensity, -0.0);
  manager.applyLighting(look, 2.0f);
  EXPECT_EQ(key().intensity, -104);
  EXPECT_EQ(rim().intensity, 13500);

  // A look holding a NaN equals nothing, so it is applied again on every call.
  look.key = std::numeric_limits<double>::quiet_NaN();
  manager.applyLighting(look, 2.0f);
  EXPECT_TRUE(std::isnan(key().intensity));
  key().intensity = 5;
  manager.applyLighting(look, 2.0f);
  EXPECT_TRUE(std::isnan(key().intensity));

  manager.applyLighting(LightingSettings::theatrical(), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isinf(fill().intensity));
}

TEST_F(MaskSceneManagerTest, SwitchModelRebuildsOnlyOnARealChange) {
  auto mask = manager.maskNode;
  manager.switchModel(CharacterModelType::theatricalMask);
  EXPECT_EQ(manager.maskNode, mask);
  EXPECT_EQ(counts.maskBuilds, 1);

  manager.switchModel(CharacterModelType::cartoonGhost);
  EXPECT_EQ(counts.ghostBuilds, 1);
  auto ghost = manager.maskNode;
  EXPECT_EQ(ghost->name, "GhostRoot");
  EXPECT_EQ(manager.ghostRootNode, ghost);
  ASSERT_TRUE(manager.ghostLeftEyeNode);
  ASSERT_TRUE(manager.ghostRightEyeNode);
  EXPECT_EQ(manager.ghostLeftEyeNode->name, "LeftEye");  // found below GhostBody
  EXPECT_EQ(manager.ghostRightEyeNode->name, "RightEye");
  EXPECT_EQ(manager.targetNameToIndex.size(), 1u);
  EXPECT_FALSE(mask->parent());
  const auto& children = manager.scene->rootNode()->childNodes();
  ASSERT_EQ(children.size(), 5u);
  EXPECT_EQ(children[0], manager.cameraNode);
  EXPECT_EQ(children[1], manager.keyLightNode);
  EXPECT_EQ(children[2], manager.fillLightNode);
  EXPECT_EQ(children[3], manager.rimLightNode);
  EXPECT_EQ(children[4], ghost);

  manager.switchModel(CharacterModelType::cartoonGhost);
  EXPECT_EQ(counts.ghostBuilds, 1);

  manager.morpher->setWeight(0.7, 0);
  manager.switchModel(CharacterModelType::theatricalMask);
  EXPECT_EQ(counts.maskBuilds, 2);
  EXPECT_FALSE(manager.ghostRootNode);
  EXPECT_FALSE(manager.ghostLeftEyeNode);
  EXPECT_FALSE(manager.ghostRightEyeNode);
  EXPECT_FALSE(ghost->parent());
  EXPECT_NE(manager.maskNode, mask);
  EXPECT_EQ(manager.maskNode->parent(), manager.scene->rootNode());
  EXPECT_EQ(manager.targetNameToIndex.size(), 43u);
  EXPECT_EQ(manager.morpher->weight(34), 0.0);
  EXPECT_EQ(manager.scene->rootNode()->childNodes().size(), 5u);

  manager.switchModel(CharacterModelType::cartoonGhost);
  EXPECT_EQ(counts.ghostBuilds, 2);
  EXPECT_NE(manager.maskNode, ghost);
}

TEST(MaskSceneManagerProduction, GhostIsBuiltWithItsEyes) {
  MaskSceneManager manager(LightingSettings::theatrical(), 1.2f, CharacterModelType::cartoonGhost);
  ASSERT_TRUE(manager.maskNode);
  EXPECT_EQ(manager.maskNode->name, "GhostRoot");
  EXPECT_EQ(manager.ghostRootNode, manager.maskNode);
  EXPECT_EQ(manager.maskNode->parent(), manager.scene->rootNode());
  ASSERT_EQ(manager.maskNode->childNodes().size(), 4u);
  EXPECT_EQ(manager.ghostLeftEyeNode, manager.maskNode->childNodes()[1]);
  EXPECT_EQ(manager.ghostRightEyeNode, manager.maskNode->childNodes()[2]);
  EXPECT_EQ(manager.morpher, manager.maskNode->childNodes()[0]->morpher);
  EXPECT_EQ(manager.targetNameToIndex.size(), 44u);
  EXPECT_EQ(manager.targetNameToIndex.at("jawopen"), 32);
  EXPECT_EQ(manager.currentModelType, CharacterModelType::cartoonGhost);
}

TEST(MaskSceneManagerEnvironment, VerticalGradientFromFloorToSky) {
  auto image = MaskSceneManager::makeEnvironmentImage();
  ASSERT_EQ(image->width, 256);
  ASSERT_EQ(image->height, 128);
  auto at = [&](int row, int col, int channel) { return image->rgba[(row * 256 + col) * 4 + channel]; };
  for (int row = 0; row < 128; ++row) {
    for (int col = 0; col < 256; ++col) {
      ASSERT_EQ(at(row, col, 0), at(row, 0, 0));
      ASSERT_EQ(at(row, col, 1), at(row, 0, 0));
      ASSERT_EQ(at(row, col, 2), at(row, 0, 0));
      ASSERT_EQ(at(row, col, 3), 255);
    }
    if (row > 0) {
      ASSERT_GE(at(row - 1, 0, 0), at(row, 0, 0)) << row;  // row 0 is the top
    }
  }
  EXPECT_NEAR(at(0, 0, 0), 0.75 * 255, 1.5);
  EXPECT_NEAR((at(63, 0, 0) + at(64, 0, 0)) / 2.0, 0.30 * 255, 1.5);
  EXPECT_NEAR(at(127, 0, 0), 0.06 * 255, 1.5);
}

}  // namespace
}  // namespace larkspire
