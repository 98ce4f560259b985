// The per-tick update with fake characters, a hand-driven clock and a scripted cue sampler: pose,
// hover, weight mix, morph targets, ghost eyes, opacity, lighting and the character switch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/FaceTrackingState.h"
#include "platform/Defaults.h"
#include "scene/MaskSceneManager.h"

namespace larkspire {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Morph-target indices of the fake characters.
constexpr int jawTarget = 0;
constexpr int blinkTarget = 1;
constexpr int smileTarget = 2;
constexpr int unnamedTarget = 3;  // in the morpher but in no name map entry

CharacterBuild fakeCharacter(const char* rootName, bool withEyes) {
  CharacterBuild b;
  b.node = scene::Node::make(rootName);
  if (withEyes) {
    auto body = scene::Node::make("Body");
    body->addChildNode(scene::Node::make("LeftEye"));
    body->addChildNode(scene::Node::make("RightEye"));
    b.node->addChildNode(body);
  }
  b.morpher = scene::Morpher::make();
  std::vector<std::shared_ptr<const scene::Geometry>> targets(4, std::make_shared<scene::Geometry>());
  b.morpher->setTargets(targets);
  b.targetMap = {{"jawopen", jawTarget}, {"eyeblinkleft", blinkTarget}, {"mouthsmileleft", smileTarget}};
  return b;
}

class PerTickUpdate : public ::testing::Test {
 protected:
  void SetUp() override { manager = makeManager(); }

  std::unique_ptr<MaskSceneManager> makeManager() {
    MaskSceneManager::CharacterBuilders builders{[this] {
                                                   ++maskBuilds;
                                                   if (maskWithoutNode) return CharacterBuild{};
                                                   return fakeCharacter("Mask", false);
                                                 },
                                                 [this] {
                                                   ++ghostBuilds;
                                                   return fakeCharacter("Ghost", true);
                                                 }};
    return std::make_unique<MaskSceneManager>(
        state, std::move(builders),
        [this](double t) {
          sampledAt.push_back(t);
          return cue;
        },
        [this] { return now; });
  }

  void useGhost() {
    state.characterModel = CharacterModelType::cartoonGhost;
    manager->updateTracking(state);
  }

  scene::Node& node() { return *manager->maskNode; }
  double weight(int target) { return manager->morpher->weight(static_cast<std::size_t>(target)); }

  Defaults store;
  FaceTrackingState state{store, [] { return 0.0; }, [] { return std::string("127.0.0.1"); }};
  double now = 100;
  AnimationOutput cue;
  std::vector<double> sampledAt;
  int maskBuilds = 0;
  int ghostBuilds = 0;
  bool maskWithoutNode = false;
  std::unique_ptr<MaskSceneManager> manager;
};

TEST_F(PerTickUpdate, NeutralCueLeavesTheTrackedPose) {
  struct Case {
    Vec3f rotation;
    float opacity;
  };
  for (const Case& c :
       {Case{{0, 0, 0}, 1}, Case{{0.1f, -0.4f, 0.25f}, 0.5f}, Case{{-1.2f, 0.7f, -0.3f}, 0}}) {
    state.headRotation = c.rotation;
    state.maskOpacity = c.opacity;
    manager->updateTracking(state);
    EXPECT_EQ(node().eulerAngles(), scene::Vec3(c.rotation.x, c.rotation.y, c.rotation.z));
    EXPECT_EQ(node().position, scene::Vec3(0, 0, 0));
    EXPECT_EQ(node().scale, scene::Vec3(1, 1, 1));
    EXPECT_EQ(node().opacity, static_cast<double>(c.opacity));
  }
  EXPECT_EQ(sampledAt, std::vector<double>(3, 100.0)) << "the cue player is sampled at the clock's moment";
}

TEST_F(PerTickUpdate, CueOffsetsAddToThePoseAndScaleReplacesIt) {
  state.headRotation = Vec3f{0.1f, 0.2f, 0.3f};
  cue.rotationOffset = {0.5f, -0.25f, 1.0f};
  cue.positionOffset = {0.1f, -0.2f, 0.3f};
  cue.scaleMultiplier = {1.5f, 0.5f, 2.0f};
  manager->updateTracking(state);
  EXPECT_EQ(node().eulerAngles(), scene::Vec3(0.1f + 0.5f, 0.2f + -0.25f, 0.3f + 1.0f));
  EXPECT_EQ(node().position, scene::Vec3(0.1f, -0.2f, 0.3f));
  EXPECT_EQ(node().scale, scene::Vec3(1.5f, 0.5f, 2.0f));
}

TEST_F(PerTickUpdate, OnlyTheGhostHovers) {
  now = std::numbers::pi / 3.6;  // 1.8 t = pi / 2: the bob at its height
  state.headRotation = Vec3f{0, 0, 0.2f};
  cue.positionOffset = {0, 0.1f, 0};
  cue.rotationOffset = {0, 0, 0.05f};
  const double roll = static_cast<double>(0.2f + 0.05f);

  manager->updateTracking(state);
  EXPECT_EQ(node().position.y, static_cast<double>(0.1f)) << "mask";
  EXPECT_EQ(node().eulerAngles().z, roll) << "mask";

  useGhost();
  EXPECT_NEAR(node().position.y, static_cast<double>(0.1f) + 0.025, 1e-12) << "ghost";
  EXPECT_NEAR(node().eulerAngles().z, roll + 0.015 * std::sin(1.2 * now), 1e-12) << "ghost";
  EXPECT_EQ(node().position.x, 0.0);
  EXPECT_EQ(node().eulerAngles().x, 0.0) << "the sway turns the roll only";
}

TEST_F(PerTickUpdate, CueWeightsMixOverTrackedOnesIntoTheMorphTargets) {
  struct Case {
    const char* what;
    BlendshapeWeights tracked;
    CueBlendshapes cueShapes;
    float blendWeight;
    float jaw, blink, smile;
  };
  const Case cases[] = {
      {"half blend", {{"jawOpen", 0.2f}}, {{"jawOpen", 1}}, 0.5f, 0.5f * 1 + 0.5f * 0.2f, 0, 0},
      {"full blend replaces only the cue's names",
       {{"jawOpen", 0.2f}, {"eyeBlinkLeft", 0.3f}},
       {{"jawOpen", 0.9f}},
       1,
       0.9f,
       0.3f,
       0},
      {"a name only the cue carries", {{"jawOpen", 0.2f}}, {{"mouthSmileLeft", 0.8f}}, 0.5f, 0.2f, 0, 0.4f},
      {"blend weight 0 keeps the tracked weights", {{"jawOpen", 0.2f}}, {{"jawOpen", 1}}, 0, 0.2f, 0, 0},
      {"a negative blend weight too", {{"jawOpen", 0.2f}}, {{"jawOpen", 1}}, -0.5f, 0.2f, 0, 0},
      {"a blend weight that is not a number too", {{"jawOpen", 0.2f}}, {{"jawOpen", 1}}, nan, 0.2f, 0, 0},
      {"names reach targets whatever their letter case",
       {{"JAWOPEN", 0.7f}, {"EyeBlinkLeft", 0.6f}},
       {},
       0,
       0.7f,
       0.6f,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int t : {jawTarget, blinkTarget, smileTarget}) manager->morpher->setWeight(0, t);
    manager->morpher->setWeight(0.33, unnamedTarget);
    state.blendshapes = c.tracked;
    cue.blendshapes = c.cueShapes;
    cue.blendWeight = c.blendWeight;
    manager->updateTracking(state);
    EXPECT_FLOAT_EQ(weight(jawTarget), c.jaw);
    EXPECT_FLOAT_EQ(weight(blinkTarget), c.blink);
    EXPECT_FLOAT_EQ(weight(smileTarget), c.smile);
    EXPECT_EQ(weight(unnamedTarget), 0.33) << "a target no name reaches keeps its weight";
  }
  EXPECT_EQ(state.blendshapes.get().count("mouthSmileLeft"), 0u) << "the show state is not changed";
}

TEST_F(PerTickUpdate, NamesWithoutTargetAreSkipped) {
  state.blendshapes = BlendshapeWeights{{"jawOpen", 0.5f}, {"notAShape", 1}, {"\xC3\x89yeBlinkLeft", 1}};
  manager->updateTracking(state);
  EXPECT_FLOAT_EQ(weight(jawTarget), 0.5f);
  EXPECT_EQ(weight(blinkTarget), 0) << "only ASCII letters are lower-cased";
}

TEST_F(PerTickUpdate, OpacityIsTheProductClampedToZeroToOne) {
  struct Case {
    float maskOpacity, multiplier;
    double expected;
  };
  for (const Case& c : {Case{1, 1.5f, 1}, Case{0.5f, -1, 0}, Case{0.5f, 0.5f, 0.25}, Case{nan, 1, 1},
                        Case{0.5f, nan, 1}, Case{0.999f, 1, 0.999f}}) {
    state.maskOpacity = c.maskOpacity;
    cue.opacityMultiplier = c.multiplier;
    manager->updateTracking(state);
    EXPECT_EQ(node().opacity, c.expected) << c.maskOpacity << " x " << c.multiplier;
  }
}

TEST_F(PerTickUpdate, GhostEyesFollowGazeAndBlink) {
  useGhost();
  scene::Node& left = *manager->ghostLeftEyeNode;
  scene::Node& right = *manager->ghostRightEyeNode;
  struct Case {
    BlendshapeWeights weights;
    scene::Vec3 leftAngles, rightAngles;
    double leftHeight, rightHeight;
  };
  const double g = 0.35f;
  const Case cases[] = {
      {{}, {0, 0, 0}, {0, 0, 0}, 1, 1},
      {{{"eyeLookDownLeft", 1}}, {g, 0, 0}, {0, 0, 0}, 1, 1},
      {{{"eyeLookUpRight", 1}}, {0, 0, 0}, {-g, 0, 0}, 1, 1},
      {{{"eyeLookOutLeft", 1}, {"eyeLookOutRight", 1}}, {0, g, 0}, {0, -g, 0}, 1, 1},
      {{{"eyeLookInLeft", 1}, {"eyeLookInRight", 1}}, {0, -g, 0}, {0, g, 0}, 1, 1},
      {{{"eyeBlinkRight", 1}}, {0, 0, 0}, {0, 0, 0}, 1, 0.08},
      {{{"eyeBlinkLeft", 0.5f}, {"eyeBlinkRight", nan}}, {0, 0, 0}, {0, 0, 0}, 1 - 0.92 * 0.5, 0.08},
      {{{"eyeBlinkLeft", -1}}, {0, 0, 0}, {0, 0, 0}, 1.92, 1},
  };
  for (const Case& c : cases) {
    state.blendshapes = c.weights;
    manager->updateTracking(state);
    EXPECT_EQ(left.eulerAngles(), c.leftAngles);
    EXPECT_EQ(right.eulerAngles(), c.rightAngles);
    EXPECT_EQ(left.scale, scene::Vec3(1, c.leftHeight, 1));
    EXPECT_EQ(right.scale, scene::Vec3(1, c.rightHeight, 1));
  }

  // The eyes read the mixed weights: a full-blend cue closes the left eye over an open one.
  state.blendshapes = BlendshapeWeights{{"eyeBlinkLeft", 0}};
  cue.blendshapes = {{"eyeBlinkLeft", 1}};
  cue.blendWeight = 1;
  manager->updateTracking(state);
  EXPECT_EQ(left.scale.y, 0.08);
}

TEST_F(PerTickUpdate, LightingIsWrittenOnlyWhenTheLookOrLevelChanged) {
  scene::Light& key = *manager->keyLightNode->light;
  manager->updateTracking(state);
  key.intensity = -1;  // a marker that only a rewrite replaces
  manager->updateTracking(state);
  EXPECT_EQ(key.intensity, -1);

  state.lightIntensity = 1.3f;
  manager->updateTracking(state);
  EXPECT_DOUBLE_EQ(key.intensity, static_cast<double>(1.3f) * 26);

  LightingSettings look = state.lighting.get();
  look.key = 2;
  state.lighting = look;
  manager->updateTracking(state);
  EXPECT_DOUBLE_EQ(key.intensity, static_cast<double>(1.3f) * 26 * 2);
}

TEST_F(PerTickUpdate, ChosenCharacterIsBuiltAndPosedInTheSameTick) {
  manager->updateTracking(state);
  EXPECT_EQ(maskBuilds, 1) << "no rebuild while the choice stands";

  state.maskOpacity = 0.5f;
  cue.positionOffset = {0.2f, 0, 0};
  state.characterModel = CharacterModelType::cartoonGhost;
  manager->updateTracking(state);
  EXPECT_EQ(ghostBuilds, 1);
  EXPECT_EQ(node().name, "Ghost");
  EXPECT_EQ(node().position.x, static_cast<double>(0.2f));
  EXPECT_EQ(node().opacity, 0.5);
  EXPECT_TRUE(manager->ghostLeftEyeNode && manager->ghostRightEyeNode);

  manager->updateTracking(state);
  EXPECT_EQ(ghostBuilds, 1);
}

TEST_F(PerTickUpdate, WithoutACharacterNodeNothingElseHappens) {
  maskWithoutNode = true;
  manager = makeManager();
  state.lightIntensity = 2.0f;
  sampledAt.clear();
  manager->updateTracking(state);
  EXPECT_FALSE(manager->maskNode);
  EXPECT_TRUE(sampledAt.empty()) << "no cue sample";
  EXPECT_EQ(*manager->appliedMaster, 1.2f) << "no lighting";
}

}  // namespace
}  // namespace larkspire
